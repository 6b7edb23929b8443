// A small window that other tests drag from with the real pointer: it offers text/uri-list (the --uri
// arguments) or plain text (--text) with the copy and move actions, and reports on standard output:
//   "ready" once it is on screen, "begin" when a drag starts, "end <1|0> <action>" when a drag ends (1 when
//   the target took the drop; the action the target chose: copy, move, link, private or none).
// Usage: ortivane-drag-source --at X,Y [--size N] (--uri URI... | --text TEXT)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace {

struct Offer {
  std::vector<std::string> uris;
  std::string text;
  bool is_text = false;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const char* action_name(GdkDragAction action) {
  switch (action) {
    case GDK_ACTION_COPY: return "copy";
    case GDK_ACTION_MOVE: return "move";
    case GDK_ACTION_LINK: return "link";
    case GDK_ACTION_PRIVATE: return "private";
    default: return "none";
  }
}

void data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* offer = static_cast<Offer*>(user);
  if (offer->is_text) {
    gtk_selection_data_set_text(data, offer->text.c_str(), -1);
    return;
  }
  std::vector<gchar*> uris;
  for (auto& uri : offer->uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Offer offer;
  int x = 0, y = 0, size = 100;
  bool placed = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--at") {
      placed = std::sscanf(argv[i + 1], "%d,%d", &x, &y) == 2;
    } else if (key == "--size") {
      size = std::atoi(argv[i + 1]);
    } else if (key == "--uri") {
      offer.uris.emplace_back(argv[i + 1]);
    } else if (key == "--text") {
      offer.text = argv[i + 1];
      offer.is_text = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!placed || size <= 0 || (offer.uris.empty() && !offer.is_text)) {
    std::fprintf(stderr, "usage: ortivane-drag-source --at X,Y [--size N] (--uri URI... | --text TEXT)\n");
    return 2;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "ortivane-drag-source");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), size, size);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  if (offer.is_text)
    gtk_target_list_add_text_targets(targets, 0);
  else
    gtk_target_list_add_uri_targets(targets, 0);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);

  g_signal_connect(box, "drag-data-get", G_CALLBACK(data_get), &offer);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("begin"); }),
                   nullptr);
  // GDK counts a drag let go over nothing as succeeded; GTK's drag-failed, which comes first, knows better.
  static bool failed = false;
  g_signal_connect(box, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
                     failed = true;
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                     bool taken = !failed && gdk_drag_drop_succeeded(context);
                     failed = false;
                     say(std::string("end ") + (taken ? "1 " : "0 ") +
                         action_name(gdk_drag_context_get_selected_action(context)));
                   }),
                   nullptr);
  // On screen once the first frame is drawn.
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) {
                     static bool told = false;
                     if (!told) {
                       told = true;
                       g_idle_add([](gpointer) { say("ready"); return G_SOURCE_REMOVE; }, widget);
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
