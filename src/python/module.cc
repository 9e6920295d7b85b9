// The extension module `velt`: module creation and class registration.
#include <Python.h>

namespace {

PyModuleDef velt_module = {
    PyModuleDef_HEAD_INIT,
    "velt",
    "",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_velt(void) {
  PyObject* module = PyModule_Create(&velt_module);
  if (module == nullptr) return nullptr;
  PyObject* all = Py_BuildValue("[s]", "__version__");
  if (all == nullptr || PyModule_AddObject(module, "__all__", all) < 0 ||
      PyModule_AddStringConstant(module, "__version__", "0.1.0") < 0) {
    Py_XDECREF(all);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
