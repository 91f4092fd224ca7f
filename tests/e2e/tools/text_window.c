/* The tests' text window: a plain managed GTK window that another program's
 * document stands for, as the real-time and capture tests see it.
 *
 *   e2e_text_window
 *
 * Shows "Target Doc", 900 x 400 at (200, 300), its lines drawn black on
 * white in a given font and size. Prints "ready <xid> <pid>" once mapped
 * (the X id of its client window in decimal, as the window queries report
 * it). Then reads one command a line from standard input and answers each
 * with one line, "ok <command>" once done or "error <why>":
 *   text <line>\n<line>...   the lines shown ("\n" breaks a line, "\\" is a backslash)
 *   columns <left>|<right>   two columns of lines side by side, 48 px apart (escaped as for `text`);
 *                            `text` goes back to one column
 *   font <family...> <px>    the font family and its size in pixels
 *   colors <fg> <bg>         text and background colours (#rrggbb or a colour name)
 *   panel <fg> <fill>        the lines in <fg> on a panel of <fill> that hugs them (12 px around their ink),
 *                            on the window's background; "panel off" goes back to plain lines
 *   title <text>             the window title
 *   move <x> <y>             moves the window (its frame's corner)
 *   size <w> <h>             resizes its client area
 *   minimize | restore | activate | fullscreen | unfullscreen
 *   black on|off             the whole window black (no text) or back
 *   paste-log <file>         from now on Ctrl+V writes what the CLIPBOARD offers to <file>:
 *                            "targets <t1> <t2> ...", a line break, then its text/uri-list
 *                            bytes as served (nothing when it has none); prints "pasted"
 *   entry <text>             a text entry above the lines (shown from then on)
 *                            holds the text, all of it selected, with the focus
 *   entry-caret <text>       the same with nothing selected, the caret at the end
 *   quit
 * It also prints what happens to it, one line each:
 *   click <x> <y> <button>   a button press inside the window (window pixels)
 *   focus in | focus out     it gained or lost the keyboard focus
 *   key <name>               a key pressed while it has the focus
 *   pasted                   a Ctrl+V was written to the paste log
 *   entry <text>             the entry's text changed (escaped as for `text`)
 * Ends when standard input closes. New commands are rows of `commands`. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static GtkWidget *win, *area, *entry;
static GString *text, *right;
static gboolean two_columns;
static char *font_family;
static int font_px = 24;
static GdkRGBA fg = {0, 0, 0, 1}, bg = {1, 1, 1, 1};
static gboolean black;
static gboolean panel;
static GdkRGBA panel_fg, panel_fill;
static char *paste_log;

static void say(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
static void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

#define COLUMN_GUTTER 48
#define PANEL_PAD 12

/* Lines of text in the current font, wrapped at `width`, with their top-left corner at (x, 16); with a panel, on
 * a filled rectangle PANEL_PAD around their ink. */
static void show_lines(GtkWidget *w, cairo_t *cr, const char *lines, int x, int width) {
  PangoLayout *layout = gtk_widget_create_pango_layout(w, lines);
  PangoFontDescription *desc = pango_font_description_from_string(font_family);
  pango_font_description_set_absolute_size(desc, font_px * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  if (panel && *lines) {
    PangoRectangle ink;
    pango_layout_get_pixel_extents(layout, &ink, NULL);
    gdk_cairo_set_source_rgba(cr, &panel_fill);
    cairo_rectangle(cr, x + ink.x - PANEL_PAD, 16 + ink.y - PANEL_PAD, ink.width + 2 * PANEL_PAD, ink.height + 2 * PANEL_PAD);
    cairo_fill(cr);
  }
  gdk_cairo_set_source_rgba(cr, panel ? &panel_fg : &fg);
  cairo_move_to(cr, x, 16);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(desc);
  g_object_unref(layout);
}

static gboolean on_draw(GtkWidget *w, cairo_t *cr, gpointer d) {
  (void)d;
  int width = gtk_widget_get_allocated_width(w);
  if (black) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    return TRUE;
  }
  gdk_cairo_set_source_rgba(cr, &bg);
  cairo_paint(cr);
  if (two_columns) {
    int column = (width - 32 - COLUMN_GUTTER) / 2;
    show_lines(w, cr, text->str, 16, column);
    show_lines(w, cr, right->str, 16 + column + COLUMN_GUTTER, column);
  } else {
    show_lines(w, cr, text->str, 16, width - 32);
  }
  return TRUE;
}

static gboolean on_press(GtkWidget *w, GdkEventButton *e, gpointer d) {
  (void)w; (void)d;
  if (e->type == GDK_BUTTON_PRESS) say("click %d %d %u", (int)e->x, (int)e->y, e->button);
  return FALSE;
}

static gboolean on_focus(GtkWidget *w, GdkEventFocus *e, gpointer d) {
  (void)w; (void)d;
  say("focus %s", e->in ? "in" : "out");
  return FALSE;
}

/* The paste log: the targets first, then the uri list, written together. */
static void on_uri_list(GtkClipboard *cb, GtkSelectionData *sel, gpointer d) {
  (void)cb;
  GString *out = d;
  const guchar *bytes = gtk_selection_data_get_data(sel);
  gint len = gtk_selection_data_get_length(sel);
  if (bytes && len > 0) g_string_append_len(out, (const char *)bytes, len);
  if (paste_log && g_file_set_contents(paste_log, out->str, (gssize)out->len, NULL)) say("pasted");
  else say("error the paste log could not be written");
  g_string_free(out, TRUE);
}

static void on_targets(GtkClipboard *cb, GdkAtom *atoms, gint n, gpointer d) {
  (void)d;
  GString *out = g_string_new("targets");
  for (gint i = 0; i < n; ++i) {
    char *name = gdk_atom_name(atoms[i]);
    g_string_append_printf(out, " %s", name);
    g_free(name);
  }
  g_string_append_c(out, '\n');
  gtk_clipboard_request_contents(cb, gdk_atom_intern_static_string("text/uri-list"), on_uri_list, out);
}

static gboolean on_key(GtkWidget *w, GdkEventKey *e, gpointer d) {
  (void)w; (void)d;
  const char *name = gdk_keyval_name(e->keyval);
  say("key %s", name ? name : "?");
  if (paste_log && (e->state & GDK_CONTROL_MASK) && (e->keyval == GDK_KEY_v || e->keyval == GDK_KEY_V))
    gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_targets, NULL);
  return FALSE;
}

static guint32 server_time(void) {
  GdkWindow *gw = gtk_widget_get_window(win);
  return gw ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
}

/* ------------------------------------------------------------ commands */

/* `arg` unescaped into `out` ("\n" a line break, "\\" a backslash). */
static void unescape_into(GString *out, const char *arg) {
  g_string_truncate(out, 0);
  for (const char *p = arg; *p; ++p) {
    if (p[0] == '\\' && p[1] == 'n') {
      g_string_append_c(out, '\n');
      ++p;
    } else if (p[0] == '\\' && p[1] == '\\') {
      g_string_append_c(out, '\\');
      ++p;
    } else {
      g_string_append_c(out, *p);
    }
  }
}

static const char *cmd_text(char *arg) {
  unescape_into(text, arg);
  two_columns = FALSE;
  gtk_widget_queue_draw(area);
  return NULL;
}

static const char *cmd_columns(char *arg) {
  char *bar = strchr(arg, '|');
  if (!bar) return "columns needs <left>|<right>";
  *bar = 0;
  unescape_into(text, arg);
  unescape_into(right, bar + 1);
  two_columns = TRUE;
  gtk_widget_queue_draw(area);
  return NULL;
}

static const char *cmd_font(char *arg) {
  char *last = strrchr(arg, ' ');
  if (!last || atoi(last + 1) <= 0) return "font needs a family and a size";
  font_px = atoi(last + 1);
  *last = 0;
  g_free(font_family);
  font_family = g_strdup(arg);
  gtk_widget_queue_draw(area);
  return NULL;
}

static const char *cmd_colors(char *arg) {
  char **parts = g_strsplit(arg, " ", 2);
  GdkRGBA f, b;
  gboolean ok = parts[0] && parts[1] && gdk_rgba_parse(&f, parts[0]) && gdk_rgba_parse(&b, parts[1]);
  g_strfreev(parts);
  if (!ok) return "colors needs two colours";
  fg = f;
  bg = b;
  gtk_widget_queue_draw(area);
  return NULL;
}

static const char *cmd_panel(char *arg) {
  if (strcmp(arg, "off") == 0) {
    panel = FALSE;
    gtk_widget_queue_draw(area);
    return NULL;
  }
  char **parts = g_strsplit(arg, " ", 2);
  GdkRGBA f, b;
  gboolean ok = parts[0] && parts[1] && gdk_rgba_parse(&f, parts[0]) && gdk_rgba_parse(&b, parts[1]);
  g_strfreev(parts);
  if (!ok) return "panel needs two colours or off";
  panel_fg = f;
  panel_fill = b;
  panel = TRUE;
  gtk_widget_queue_draw(area);
  return NULL;
}

static const char *cmd_title(char *arg) {
  gtk_window_set_title(GTK_WINDOW(win), arg);
  return NULL;
}

static const char *cmd_move(char *arg) {
  int x, y;
  if (sscanf(arg, "%d %d", &x, &y) != 2) return "move needs x and y";
  gtk_window_move(GTK_WINDOW(win), x, y);
  return NULL;
}

static const char *cmd_size(char *arg) {
  int w, h;
  if (sscanf(arg, "%d %d", &w, &h) != 2 || w <= 0 || h <= 0) return "size needs a width and a height";
  gtk_window_resize(GTK_WINDOW(win), w, h);
  return NULL;
}

static const char *cmd_minimize(char *arg) {
  (void)arg;
  gtk_window_iconify(GTK_WINDOW(win));
  return NULL;
}

static const char *cmd_restore(char *arg) {
  (void)arg;
  gtk_window_deiconify(GTK_WINDOW(win));
  gtk_window_present_with_time(GTK_WINDOW(win), server_time());
  return NULL;
}

static const char *cmd_activate(char *arg) {
  (void)arg;
  gtk_window_present_with_time(GTK_WINDOW(win), server_time());
  return NULL;
}

static const char *cmd_fullscreen(char *arg) {
  (void)arg;
  gtk_window_fullscreen(GTK_WINDOW(win));
  return NULL;
}

static const char *cmd_unfullscreen(char *arg) {
  (void)arg;
  gtk_window_unfullscreen(GTK_WINDOW(win));
  return NULL;
}

static const char *cmd_black(char *arg) {
  if (strcmp(arg, "on") != 0 && strcmp(arg, "off") != 0) return "black needs on or off";
  black = strcmp(arg, "on") == 0;
  gtk_widget_queue_draw(area);
  return NULL;
}

static const char *cmd_paste_log(char *arg) {
  if (!*arg) return "paste-log needs a file";
  g_free(paste_log);
  paste_log = g_strdup(arg);
  return NULL;
}

/* The entry above the text: shown on first use, filled, focused, with all of
 * its text selected ("entry") or the caret at its end ("entry-caret"). */
static const char *fill_entry(char *arg, gboolean select_all) {
  gtk_widget_show(entry);
  gtk_window_present_with_time(GTK_WINDOW(win), server_time());
  gtk_widget_grab_focus(entry);
  gtk_entry_set_text(GTK_ENTRY(entry), arg);
  if (select_all)
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
  else
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
  return NULL;
}
static const char *cmd_entry(char *arg) { return fill_entry(arg, TRUE); }
static const char *cmd_entry_caret(char *arg) { return fill_entry(arg, FALSE); }

static void on_entry_changed(GtkEditable *e, gpointer d) {
  (void)d;
  GString *line = g_string_new("entry ");
  for (const char *p = gtk_entry_get_text(GTK_ENTRY(e)); *p; ++p) {
    if (*p == '\n') g_string_append(line, "\\n");
    else if (*p == '\\') g_string_append(line, "\\\\");
    else g_string_append_c(line, *p);
  }
  say("%s", line->str);
  g_string_free(line, TRUE);
}

static const char *cmd_quit(char *arg) {
  (void)arg;
  gtk_main_quit();
  return NULL;
}

static const struct {
  const char *name;
  const char *(*run)(char *arg);
} commands[] = {
    {"text", cmd_text},         {"columns", cmd_columns},   {"font", cmd_font},         {"colors", cmd_colors},
    {"panel", cmd_panel},
    {"title", cmd_title},       {"move", cmd_move},         {"size", cmd_size},
    {"minimize", cmd_minimize}, {"restore", cmd_restore},   {"activate", cmd_activate},
    {"fullscreen", cmd_fullscreen}, {"unfullscreen", cmd_unfullscreen}, {"black", cmd_black},
    {"paste-log", cmd_paste_log},
    {"entry", cmd_entry},       {"entry-caret", cmd_entry_caret},
    {"quit", cmd_quit},
};

static void run_line(char *line) {
  char *arg = strchr(line, ' ');
  if (arg) *arg++ = 0;
  else arg = line + strlen(line);
  for (size_t i = 0; i < G_N_ELEMENTS(commands); ++i) {
    if (strcmp(commands[i].name, line) != 0) continue;
    const char *why = commands[i].run(arg);
    /* the display has done it before the answer */
    gdk_display_sync(gdk_display_get_default());
    if (why) say("error %s", why);
    else say("ok %s", line);
    return;
  }
  say("error unknown command %s", line);
}

static gboolean on_stdin(GIOChannel *ch, GIOCondition cond, gpointer d) {
  (void)cond; (void)d;
  gchar *line = NULL;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(ch, &line, &len, NULL, NULL);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line) {
    /* only the line's end: an entry's text keeps its spaces */
    line[strcspn(line, "\r\n")] = 0;
    if (*line) run_line(line);
    g_free(line);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean announce(gpointer d) {
  (void)d;
  say("ready %lu %d", (unsigned long)gdk_x11_window_get_xid(gtk_widget_get_window(win)), (int)getpid());
  return G_SOURCE_REMOVE;
}

static void on_map(GtkWidget *w, GdkEvent *e, gpointer d) {
  (void)w; (void)e; (void)d;
  static gboolean announced;
  if (announced) return;
  announced = TRUE;
  gdk_display_sync(gdk_display_get_default());
  g_idle_add(announce, NULL);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  text = g_string_new("Target Doc");
  right = g_string_new("");
  font_family = g_strdup("DejaVu Sans");
  win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Target Doc");
  gtk_window_set_default_size(GTK_WINDOW(win), 900, 400);
  gtk_window_move(GTK_WINDOW(win), 200, 300);
  area = gtk_drawing_area_new();
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
  entry = gtk_entry_new();
  gtk_widget_set_no_show_all(entry, TRUE);
  g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), NULL);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), area, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), NULL);
  g_signal_connect(area, "button-press-event", G_CALLBACK(on_press), NULL);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(win, "key-press-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GIOChannel *in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
