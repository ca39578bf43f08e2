# Unicode lower-casing and character properties (presets matching, the site's language): ICU.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(krl_platform PUBLIC PkgConfig::ICU_UC)
