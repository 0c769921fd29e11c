// Reports files dropped onto a widget with their full local paths.
//
// The watcher listens to the widget's drag signals ahead of the widget's own
// handlers and never consumes them, so the widget (the web view) keeps its
// own drop handling. It collects the "text/uri-list" data that the drag
// carries and, when the drop happens, calls the callback once with the drop
// position (widget coordinates) and the local paths, in the order the drag
// source listed them. URIs that are not local files are left out; a drop
// without any local file is not reported.
// Thread-safety: main thread only; the callback runs on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace velmorin {

using FileDropHandler = std::function<void(int x, int y, std::vector<std::string> paths)>;

// Starts watching `widget`; the watch ends when the widget is destroyed.
void WatchFileDrops(GtkWidget* widget, FileDropHandler on_drop);

// The local paths of a "text/uri-list" (RFC 2483: CRLF-separated URIs,
// lines starting with "#" are comments).
std::vector<std::string> PathsFromUriList(const std::string& uri_list);

}  // namespace velmorin
