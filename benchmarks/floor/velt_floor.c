/* The floor of an extension call: a tiny type whose methods do nothing, built
 * for the stable ABI like velt itself, so that benchmarks/run.py can show what
 * any call into a C extension costs on this interpreter.
 *
 *   Floor.make(*args)    static, any positional arguments, returns a new Floor
 *   floor.take(x)        one argument, returns None
 *   floor.noop()         no argument, returns None
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef struct {
    PyObject_HEAD
    double value;
} Floor;

static PyObject *floor_type = NULL;

static PyObject *new_floor(void) {
    PyTypeObject *type = (PyTypeObject *)floor_type;
    allocfunc alloc = (allocfunc)PyType_GetSlot(type, Py_tp_alloc);
    return alloc(type, 0);
}

#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030A0000
/* Before 3.10 the stable ABI has no fast calls: positional tuples, as velt falls back to. */
static PyObject *floor_make(PyObject *cls, PyObject *args) {
    (void)cls;
    (void)args;
    return new_floor();
}
#define MAKE_FLAGS (METH_VARARGS | METH_STATIC)
#else
static PyObject *floor_make(PyObject *cls, PyObject *const *args, Py_ssize_t nargs) {
    (void)cls;
    (void)args;
    (void)nargs;
    return new_floor();
}
#define MAKE_FLAGS (METH_FASTCALL | METH_STATIC)
#endif

static PyObject *floor_take(PyObject *self, PyObject *arg) {
    (void)self;
    (void)arg;
    Py_RETURN_NONE;
}

static PyObject *floor_noop(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    Py_RETURN_NONE;
}

static void floor_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    freefunc free_slot = (freefunc)PyType_GetSlot(type, Py_tp_free);
    free_slot(self);
    Py_DECREF(type);
}

static PyMethodDef floor_methods[] = {
    {"make", (PyCFunction)(void (*)(void))floor_make, MAKE_FLAGS, "make(*args)\n--\n\n"},
    {"take", floor_take, METH_O, "take($self, x)\n--\n\n"},
    {"noop", floor_noop, METH_NOARGS, "noop($self)\n--\n\n"},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot floor_slots[] = {
    {Py_tp_methods, floor_methods},
    {Py_tp_dealloc, floor_dealloc},
    {0, NULL},
};

static PyType_Spec floor_spec = {"velt_floor.Floor", sizeof(Floor), 0, Py_TPFLAGS_DEFAULT, floor_slots};

static struct PyModuleDef floor_module = {PyModuleDef_HEAD_INIT, "velt_floor", NULL, -1, NULL, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_velt_floor(void) {
    PyObject *module = PyModule_Create(&floor_module);
    if (module == NULL) return NULL;
    floor_type = PyType_FromSpec(&floor_spec);
    if (floor_type == NULL || PyModule_AddObject(module, "Floor", floor_type) < 0) {
        Py_XDECREF(floor_type);
        Py_DECREF(module);
        return NULL;
    }
    Py_INCREF(floor_type); /* one for the module, one kept here */
    return module;
}
