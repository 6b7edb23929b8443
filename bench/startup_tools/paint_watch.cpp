// Watches the X screen and prints the wall-clock time (ns since 1970) at which a window first shows what it is
// waited for, read from grabs of the screen itself (what a user sees, not a page's own marker):
//   paint_watch home    the program's home: the tab bar's and the sidebar's colours, each over a large area
//   paint_watch blank   an empty web page: white over a large area
// It prints "ready" once it can grab the screen, and gives up after 60 s.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

struct Colour {
  guchar r, g, b;
};

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Pixels of the screen with exactly this colour, counted on every fourth pixel of every fourth row.
long count(GdkPixbuf* shot, Colour c) {
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  long found = 0;
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4) {
      const guchar* p = pixels + y * stride + x * n;
      if (p[0] == c.r && p[1] == c.g && p[2] == c.b) ++found;
    }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool home = argc > 1 && std::strcmp(argv[1], "home") == 0;
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  std::printf("ready\n");
  std::fflush(stdout);
  const long long deadline = now_ns() + 60LL * 1000000000LL;
  while (now_ns() < deadline) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    const long long at = now_ns();
    bool painted = false;
    if (shot) {
      // Palette: the tab bar (#262A51) and the sidebar (#171A28); 2000 samples are some 32,000 pixels.
      painted = home ? count(shot, {0x26, 0x2A, 0x51}) > 500 && count(shot, {0x17, 0x1A, 0x28}) > 2000
                     : count(shot, {0xFF, 0xFF, 0xFF}) > 20000;
      g_object_unref(shot);
    }
    if (painted) {
      std::printf("painted %lld\n", at);
      return 0;
    }
    g_usleep(2000);
  }
  std::printf("never\n");
  return 1;
}
