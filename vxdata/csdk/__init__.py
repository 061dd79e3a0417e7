"""The extension module tessel and the libvxdata it loads from this folder."""
