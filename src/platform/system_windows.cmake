# Unicode lower-casing and character properties (presets matching, the site's language): the
# system's own support (normaliz); and the Restart Manager, which names the programs that
# hold a plug-in's files; and the shell's Recycle Bin.
target_link_libraries(krl_platform PUBLIC normaliz rstrtmgr shell32)
