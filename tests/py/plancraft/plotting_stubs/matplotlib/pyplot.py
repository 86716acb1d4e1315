"""Import-check stand-in: see ../README."""
