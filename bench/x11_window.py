"""A top-level window found by its title, and its picture, through libX11
(ctypes: quick enough to poll every millisecond, and no module to install)."""
import ctypes
import ctypes.util

_x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
_x11.XGetImage.restype = ctypes.POINTER(_XImage)
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]

# A window that goes away between two requests is no reason to exit.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)
_x11.XSetErrorHandler(_ERROR_HANDLER)

_IS_VIEWABLE = 2
_Z_PIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF


class Display:
    def __init__(self, name):
        self._display = _x11.XOpenDisplay(name.encode())
        if not self._display:
            raise RuntimeError(f"cannot open display {name}")
        self._root = _x11.XDefaultRootWindow(self._display)
        self._clients = _x11.XInternAtom(self._display, b"_NET_CLIENT_LIST", 0)
        self._name = _x11.XInternAtom(self._display, b"_NET_WM_NAME", 0)

    def close(self):
        _x11.XCloseDisplay(self._display)

    def _property(self, window, atom):
        kind, format_, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if _x11.XGetWindowProperty(self._display, window, atom, 0, 4096, 0, 0, ctypes.byref(kind),
                                   ctypes.byref(format_), ctypes.byref(count), ctypes.byref(after),
                                   ctypes.byref(data)) != 0 or not data:
            return format_.value, b"", 0
        size = {8: 1, 16: ctypes.sizeof(ctypes.c_short), 32: ctypes.sizeof(ctypes.c_long)}.get(format_.value, 1)
        raw = ctypes.string_at(data, count.value * size)
        _x11.XFree(data)
        return format_.value, raw, count.value

    def viewable_window(self, title):
        """The id of the window manager's client titled `title` that is viewable, or None."""
        _, raw, count = self._property(self._root, self._clients)
        ids = (ctypes.c_ulong * count).from_buffer_copy(raw) if count else []
        for window in ids:
            _, name, _ = self._property(window, self._name)
            if name.decode(errors="replace") != title:
                continue
            attributes = _XWindowAttributes()
            if _x11.XGetWindowAttributes(self._display, window, ctypes.byref(attributes)) and \
                    attributes.map_state == _IS_VIEWABLE:
                return window
        return None

    def picture(self, window):
        """The window's pixels as bytes, or None while it cannot be read (unmapped)."""
        attributes = _XWindowAttributes()
        if not _x11.XGetWindowAttributes(self._display, window, ctypes.byref(attributes)) or \
                attributes.map_state != _IS_VIEWABLE:
            return None
        image = _x11.XGetImage(self._display, window, 0, 0, attributes.width, attributes.height, _ALL_PLANES,
                               _Z_PIXMAP)
        if not image:
            return None
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        _x11.XDestroyImage(image)
        return data
