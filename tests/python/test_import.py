"""The installed extension module imports and identifies itself."""
import velt


def test_module_identity():
    assert velt.__name__ == "velt"
    assert velt.__version__ == "0.1.0"
    assert velt.__doc__ == ""
    assert velt.__file__.endswith(".abi3.so")
