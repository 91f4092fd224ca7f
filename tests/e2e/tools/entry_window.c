/* The tests' entry window: a managed GTK window of another program holding
 * one text entry, whose selection the tests copy and paste over.
 *
 *   e2e_entry_window <title>
 *
 * Shows the title, 400 x 120 at (300, 300). Prints "ready <xid>" once mapped
 * and "text <text>" whenever the entry's text changes (newlines as "\n").
 * Reads one command a line from standard input and answers "ok <command>":
 *   select <text>   the entry holds the text, all of it selected, focused
 *   caret <text>    the entry holds the text, nothing selected, focused
 *   activate        the window is brought forward with the focus
 * Ends when standard input closes. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkWidget *win, *entry;

static void say_text(void) {
  const char *t = gtk_entry_get_text(GTK_ENTRY(entry));
  printf("text ");
  for (; *t; ++t) {
    if (*t == '\n')
      fputs("\\n", stdout);
    else
      putchar(*t);
  }
  putchar('\n');
  fflush(stdout);
}

static void on_changed(GtkEditable *e, gpointer d) {
  (void)e, (void)d;
  say_text();
}

static void present(void) {
  gtk_window_present_with_time(GTK_WINDOW(win), gdk_x11_get_server_time(gtk_widget_get_window(win)));
  gtk_widget_grab_focus(entry);
}

static gboolean on_input(GIOChannel *ch, GIOCondition cond, gpointer d) {
  (void)cond, (void)d;
  gchar *line = NULL;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  if (len && line[len - 1] == '\n') line[len - 1] = 0;  /* only the newline: spaces are the test's */
  if (g_str_has_prefix(line, "select ") || g_str_has_prefix(line, "caret ")) {
    gboolean all = line[0] == 's';
    present();
    gtk_entry_set_text(GTK_ENTRY(entry), strchr(line, ' ') + 1);
    if (all)
      gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
    else
      gtk_editable_set_position(GTK_EDITABLE(entry), -1);
  } else if (!strcmp(line, "activate")) {
    present();
  }
  printf("ok %s\n", line);
  fflush(stdout);
  g_free(line);
  return TRUE;
}

static gboolean on_mapped(GtkWidget *w, GdkEvent *e, gpointer d) {
  (void)e, (void)d;
  printf("ready %lu\n", (unsigned long)gdk_x11_window_get_xid(gtk_widget_get_window(w)));
  fflush(stdout);
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), argc > 1 ? argv[1] : "Entry Target");
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 120);
  gtk_window_move(GTK_WINDOW(win), 300, 300);
  entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(win), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(win, "map-event", G_CALLBACK(on_mapped), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GIOChannel *in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_input, NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
