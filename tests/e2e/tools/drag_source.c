/* A window that offers files for dragging, as a file manager would:
 *   drag_source X Y FILE...
 * shows a 160x160 window at (X, Y) whose whole area is a drag source of
 * text/uri-list for the given files. The end-to-end tests drive the drag
 * with xdotool. */
#include <gtk/gtk.h>

static char **uris;

static void on_get(GtkWidget *w, GdkDragContext *c, GtkSelectionData *sel, guint info, guint time, gpointer d) {
  (void)w; (void)c; (void)info; (void)time; (void)d;
  gtk_selection_data_set_uris(sel, uris);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  int n = argc - 3;
  uris = g_new0(char *, n + 1);
  for (int i = 0; i < n; ++i) uris[i] = g_filename_to_uri(argv[3 + i], NULL, NULL);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(win), 160, 160);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[1]), atoi(argv[2]));
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target = {"text/uri-list", 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
