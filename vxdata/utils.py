"""Package helpers: the logger through which the extension module reports
failed calls of the library."""
import logging

vxdatalogger = logging.getLogger("vxdata")
