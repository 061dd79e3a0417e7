"""Python side of libvxdata: the extension module vxdata.csdk.tessel and the
little the module needs from its package (the success status and a logger)."""
