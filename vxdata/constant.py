"""Status values shared by the package and the extension module."""

# The flat interface's success code.
CSDK_OPERATE_SUCCESS = 0
