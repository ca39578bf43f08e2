# Linux builds link the system's shared libraries as their find modules and pkg-config
# describe them: nothing to add to the found targets.
