// The window module (libquillon-window.so): the window with GTK 3 and its
// browser view with WebKitGTK 4.1, entered only through
// quillon_window_run_v1. It links nothing of the program's own: the close
// request goes back to the program through the spec's callback.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "ui/window.h"

namespace {

struct Window {
  const QuillonWindowSpec* spec = nullptr;
  QuillonWindowResult* result = nullptr;
  bool page_committed = false;
  bool ended = false;
};

void set_result(QuillonWindowResult* result, QuillonWindowOutcome outcome, int exit_code, const std::string& message) {
  result->outcome = outcome;
  result->exit_code = exit_code;
  std::snprintf(result->message, sizeof result->message, "%s", message.c_str());
}

// Ends the loop with `outcome`; the first end stands.
void end_loop(Window& window, QuillonWindowOutcome outcome, int exit_code, const std::string& message) {
  if (window.ended) return;
  window.ended = true;
  set_result(window.result, outcome, exit_code, message);
  gtk_main_quit();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  int exit_code = 0;
  if (window->spec->on_close_request(window->spec->context, &exit_code) != 0) {
    end_loop(*window, kQuillonWindowClosed, exit_code, "");
  }
  return TRUE;  // the process ends after the loop; the window is not destroyed first
}

// Browser zoom is off: Ctrl with the wheel, and Ctrl with plus, minus or
// zero, never reach the view.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      return TRUE;
    default:
      return FALSE;
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(data)->page_committed = true;
}

// A web process that ends before the first page was committed means the
// browser view never started.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->page_committed) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "it was terminated"
                                                                      : "it crashed";
  end_loop(*window, kQuillonWindowViewFailed, 0, std::string("the web process ended before the page loaded: ") + why);
}

// Website data and cache under `folder`, kept across starts. The view shows
// one local page, so the document-viewer cache model (no memory cache of
// other pages) is the one that fits.
WebKitWebContext* make_view_context(const char* folder) {
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", folder, "base-cache-directory", folder, nullptr);
  if (manager == nullptr) return nullptr;
  const std::string cookies = std::string(folder) + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (context != nullptr) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void quillon_window_run_v1(const QuillonWindowSpec* spec,
                                                                              QuillonWindowResult* result) {
  // Checks at compile time that the definition matches the declared entry.
  [[maybe_unused]] constexpr QuillonWindowRunFunction kEntry = &quillon_window_run_v1;
  set_result(result, kQuillonWindowClosed, 0, "");
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    set_result(result, kQuillonWindowNoDisplay, 0, "");
    return;
  }

  // The page is painted on the processor (below), so the DMA-BUF path buys
  // nothing and costs about 5 MiB (graphics buffers and driver code in the
  // program's process); the shared-memory path draws the same page. A value
  // the user set stands. Set before the first web context reads it.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

  // Lives until the process ends.
  static Window window;
  window.spec = spec;
  window.result = result;

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (toplevel == nullptr) {
    set_result(result, kQuillonWindowCreateFailed, 0, "the toolkit returned no window");
    return;
  }
  gtk_window_set_title(GTK_WINDOW(toplevel), spec->title);
  gtk_window_set_default_size(GTK_WINDOW(toplevel), spec->width, spec->height);
  GdkGeometry limits{};
  limits.min_width = spec->min_width;
  limits.min_height = spec->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(toplevel), nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect(toplevel, "key-press-event", G_CALLBACK(on_key), nullptr);

  WebKitWebContext* context = make_view_context(spec->view_data_folder);
  if (context == nullptr) {
    set_result(result, kQuillonWindowViewFailed, 0, "the website data manager could not be created");
    return;
  }
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (view == nullptr) {
    set_result(result, kQuillonWindowViewFailed, 0, "the web view could not be created");
    return;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is a plain document: painting it on the processor costs about
  // half the web process's memory of the composited GPU path, which under a
  // software GL (no GPU, a remote display) is slower as well.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
  gtk_container_add(GTK_CONTAINER(toplevel), view);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec->url);
  gtk_widget_show_all(toplevel);
  gtk_widget_grab_focus(view);

  gtk_main();  // waits for events; ends through the close request or a failed view
}
