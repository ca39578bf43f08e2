# The Windows setup and MSI gather their own files (windows/stage.sh): nothing is installed
# from here.
