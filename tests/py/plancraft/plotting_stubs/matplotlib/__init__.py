"""Import-check stand-in: see ../README."""
_backend = None


def use(name):
    global _backend
    _backend = name


def get_backend():
    return _backend
