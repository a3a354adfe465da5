// A GTK 3 window of text fields for the accessibility tests: a one-line
// entry, a multi-line text view and a password entry, placed at a fixed
// point of the X screen. Once it is shown it prints the root-window
// rectangle of each ("entry X Y W H", "text ...", "password ...") and
// "ready", then runs until it is killed.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

struct Fields {
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* text = nullptr;
  GtkWidget* password = nullptr;
};

void print_box(const Fields& fields, GtkWidget* widget, const char* name) {
  int x = 0;
  int y = 0;
  int origin_x = 0;
  int origin_y = 0;
  gtk_widget_translate_coordinates(widget, fields.window, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(fields.window), &origin_x, &origin_y);
  std::printf("%s %d %d %d %d\n", name, origin_x + x, origin_y + y, gtk_widget_get_allocated_width(widget),
              gtk_widget_get_allocated_height(widget));
}

gboolean report(gpointer data) {
  const auto& fields = *static_cast<const Fields*>(data);
  print_box(fields, fields.entry, "entry");
  print_box(fields, fields.text, "text");
  print_box(fields, fields.password, "password");
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  // Past the first layout and paint.
  g_timeout_add(200, report, data);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Fields fields;
  fields.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(fields.window), "vl-text-fields");
  gtk_window_move(GTK_WINDOW(fields.window), 100, 100);
  gtk_window_set_default_size(GTK_WINDOW(fields.window), 400, 260);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  fields.entry = gtk_entry_new();
  fields.text = gtk_text_view_new();
  gtk_widget_set_size_request(fields.text, 400, 120);
  fields.password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(fields.password), FALSE);
  gtk_box_pack_start(GTK_BOX(column), fields.entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), fields.text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), fields.password, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(fields.window), column);

  g_signal_connect(fields.window, "map-event", G_CALLBACK(on_map), &fields);
  g_signal_connect(fields.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(fields.window);
  gtk_main();
  return 0;
}
