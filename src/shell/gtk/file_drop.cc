/*
 * Watches a widget's drag signals to report dropped local files without taking over the widget's
 * own drop handling. A DropWatch shared by both signal handlers tracks one drag context at a time.
 * The drop and the "text/uri-list" data may arrive in either order: each handler records its part,
 * and DeliverIfReady calls the handler once both have come. When the drop arrives before the data,
 * OnDrop requests the data. PathsFromUriList turns the list into local paths, and the watch is
 * freed when the drag-drop handler is disconnected.
 */
#include "shell/gtk/file_drop.h"

#include <memory>
#include <optional>

#include "shell/gtk/glib_ptr.h"

namespace velmorin {
namespace {

// What is known about the drag that is over the widget.
struct DropWatch {
  FileDropHandler on_drop;
  // Held so that its address cannot be reused by a later drag while we
  // compare against it.
  glib::ObjectPtr<GdkDragContext> context;
  std::optional<std::vector<std::string>> paths;
  bool dropped = false;
  // Set once this drag has been reported, so later signals for the same context cannot report it
  // again.
  bool delivered = false;
  int x = 0;
  int y = 0;
};

GdkAtom UriListAtom() { return gdk_atom_intern_static_string("text/uri-list"); }

void StartContext(DropWatch* watch, GdkDragContext* context) {
  // Signals from the same drag keep the collected state; a different context starts over.
  if (watch->context.get() == context) return;
  watch->context = glib::Retain(context);
  watch->paths.reset();
  watch->dropped = false;
  watch->delivered = false;
}

bool IsLocalHost(const char* host) {
  // A file URI with no host, an empty host, "localhost" or this machine's host name counts as
  // local.
  return host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0 ||
         g_ascii_strcasecmp(host, g_get_host_name()) == 0;
}

void DeliverIfReady(DropWatch* watch) {
  if (!watch->dropped || !watch->paths || watch->delivered) return;
  watch->delivered = true;
  std::vector<std::string> paths = std::move(*watch->paths);
  // Releasing the context ends the watch on this drag; a later signal for it starts a new one.
  watch->context.reset();
  // A drag whose URIs held no local file is not reported.
  if (!paths.empty()) watch->on_drop(watch->x, watch->y, std::move(paths));
}

void OnDataReceived(GtkWidget*, GdkDragContext* context, int, int, GtkSelectionData* data, guint,
                    guint, gpointer user_data) {
  auto* watch = static_cast<DropWatch*>(user_data);
  // Data for other targets, which the widget itself requests, is ignored.
  if (gtk_selection_data_get_target(data) != UriListAtom()) return;
  StartContext(watch, context);
  int length = gtk_selection_data_get_length(data);
  const guchar* bytes = gtk_selection_data_get_data(data);
  // The length can be zero or negative when there is no data, which gives an empty list.
  std::string text = length > 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes), length)
                                         : std::string();
  watch->paths = PathsFromUriList(text);
  DeliverIfReady(watch);
}

gboolean OnDrop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time,
                gpointer user_data) {
  auto* watch = static_cast<DropWatch*>(user_data);
  StartContext(watch, context);
  watch->dropped = true;
  watch->x = x;
  watch->y = y;
  // The data has not come yet, so the drop is recorded and delivery waits for OnDataReceived.
  if (!watch->paths) {
    // The widget has not asked for the file list yet: ask for it as well.
    GList* targets = gdk_drag_context_list_targets(context);
    if (g_list_find(targets, UriListAtom())) {
      gtk_drag_get_data(widget, context, UriListAtom(), time);
    } else {
      // Without a uri-list target no paths will arrive, so this drop is never delivered.
      watch->context.reset();  // no files in this drag
    }
  }
  DeliverIfReady(watch);
  return FALSE;  // the widget's own handler performs the drop
}

}  // namespace

std::vector<std::string> PathsFromUriList(const std::string& uri_list) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= uri_list.size()) {
    size_t end = uri_list.find('\n', start);
    if (end == std::string::npos) end = uri_list.size();
    std::string line = uri_list.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    gchar* host = nullptr;
    // Returns null for anything that is not a file URI, so such lines are skipped.
    glib::CharPtr path(g_filename_from_uri(line.c_str(), &host, nullptr));
    glib::CharPtr host_owner(host);
    if (path && IsLocalHost(host)) paths.emplace_back(path.get());
  }
  return paths;
}

void WatchFileDrops(GtkWidget* widget, FileDropHandler on_drop) {
  auto* watch = new DropWatch{.on_drop = std::move(on_drop)};
  // Attached only to the drag-drop connection, so the shared watch is freed once, when that
  // handler is disconnected on the widget's destruction.
  auto free_watch = [](gpointer data, GClosure*) { delete static_cast<DropWatch*>(data); };
  g_signal_connect_data(widget, "drag-data-received", G_CALLBACK(OnDataReceived), watch, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(widget, "drag-drop", G_CALLBACK(OnDrop), watch, free_watch,
                        GConnectFlags(0));
}

}  // namespace velmorin
