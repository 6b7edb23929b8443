// What the display shows, beyond the page a WebDriver screenshot covers: the menus and other pop-ups that the
// web view opens as windows of their own.
// Usage: ortivane-x-screen --popups        one line "X Y WIDTH HEIGHT" per pop-up window on the screen
//                                          (override-redirect windows that are mapped: menus, tooltips)
//        ortivane-x-screen --png FILE      the whole screen as a PNG
#include <cstdio>
#include <cstring>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

int list_popups() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 2;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || !attributes.override_redirect) continue;
    // GTK keeps a small window of its own off the screen.
    if (attributes.x + attributes.width <= 0 || attributes.y + attributes.height <= 0) continue;
    std::printf("%d %d %d %d\n", attributes.x, attributes.y, attributes.width, attributes.height);
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return 0;
}

int save_screen(const char* path) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return 2;
  bool saved = gdk_pixbuf_save(shot, path, "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--popups") == 0) return list_popups();
  if (argc == 3 && std::strcmp(argv[1], "--png") == 0) return save_screen(argv[2]);
  std::fprintf(stderr, "usage: ortivane-x-screen --popups | --png FILE\n");
  return 1;
}
