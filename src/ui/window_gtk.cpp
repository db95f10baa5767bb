// The window with GTK 3 and its browser view with WebKitGTK 4.1.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "ui/window.h"

#include "core/exit_code.h"
#include "platform/system.h"

namespace quillon::ui {

namespace {

// The process ends without running static destructors: the detached server
// thread and its workers are still running and must not see their globals
// torn down under them.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void fail(const char* message, const std::string& cause) {
  std::cerr << message << ": " << cause << "\n";
  end_process(core::kStartupFailureExitCode);
}

std::string env_text(const char* name) { return platform::env(name).value_or(""); }

// Why GTK could not open a display, as far as the environment tells.
std::string display_problem() {
  std::string x11 = env_text("DISPLAY");
  std::string wayland = env_text("WAYLAND_DISPLAY");
  if (x11.empty() && wayland.empty()) return "no display available (DISPLAY and WAYLAND_DISPLAY are not set)";
  std::string names;
  if (!wayland.empty()) names = "Wayland display '" + wayland + "'";
  if (!x11.empty()) names += (names.empty() ? "" : " or ") + std::string("X display '") + x11 + "'";
  return "cannot open " + names;
}

struct Window {
  std::shared_ptr<state::AppState> state;
  LoopControl control;
  bool page_committed = false;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  on_window_event(WindowEvent::kCloseRequested, window->control, *window->state);
  if (window->control.exit_requested) gtk_main_quit();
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
  if (static_cast<Window*>(data)->page_committed) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "it was terminated"
                                                                      : "it crashed";
  fail(kInitViewFailedMessage, std::string("the web process ended before the page loaded: ") + why);
}

// Website data and cache under `folder`, kept across starts.
WebKitWebContext* make_view_context(const fs::path& folder) {
  const std::string root = folder.string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", root.c_str(), "base-cache-directory", root.c_str(), nullptr);
  if (manager == nullptr) return nullptr;
  const std::string cookies = (folder / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

void run_window(const fs::path& data_dir, std::uint16_t port, std::shared_ptr<state::AppState> state) {
  const std::string url = start_url(port);
  const fs::path view_folder = data_dir / kViewDataFolder;
  std::error_code ignored;
  fs::create_directories(view_folder, ignored);

  if (gtk_init_check(nullptr, nullptr) == FALSE) fail(kCreateWindowFailedMessage, display_problem());

  // Lives until the process ends.
  static Window window;
  window.state = std::move(state);

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (toplevel == nullptr) fail(kCreateWindowFailedMessage, "the toolkit returned no window");
  gtk_window_set_title(GTK_WINDOW(toplevel), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(toplevel), kInitialWidth, kInitialHeight);
  GdkGeometry limits{};
  limits.min_width = kMinimumWidth;
  limits.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(toplevel), nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect(toplevel, "key-press-event", G_CALLBACK(on_key), nullptr);

  WebKitWebContext* context = make_view_context(view_folder);
  if (context == nullptr) fail(kInitViewFailedMessage, "the website data manager could not be created");
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (view == nullptr) fail(kInitViewFailedMessage, "the web view could not be created");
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

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(toplevel);
  gtk_widget_grab_focus(view);

  gtk_main();  // waits for events; ends only through the close request
  end_process(window.control.exit_code);
}

}  // namespace quillon::ui
