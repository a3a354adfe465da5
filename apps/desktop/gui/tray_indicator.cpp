#include "apps/desktop/gui/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

namespace virelant::desktop_shell {
namespace {

// The indicator's fallback tray icon looks its icon folder up in the default
// theme's search path and, when the folder is missing, reads past the end of
// that list (libayatana-appindicator 0.5.92): a crash whenever the memory after
// the list holds only zeros, as it may in sanitizer builds. With the folder
// already in the list the lookup stops at it.
void add_icon_folder(const std::filesystem::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i)
    listed = folder.native() == paths[i];  // compared as text, as the indicator does
  g_strfreev(paths);
  if (!listed) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

class AyatanaTray final : public TrayIndicator {
 public:
  AyatanaTray(TrayModel& model, std::function<void(std::string_view)> on_item)
      : model_(model), on_item_(std::move(on_item)) {}

  ~AyatanaTray() override {
    model_.set_on_change(nullptr);
    *alive_ = false;
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  bool build(const std::filesystem::path& icon, const std::function<void(std::function<void()>)>& post_main) {
    menu_ = gtk_menu_new();
    for (const auto& item : model_.snapshot()) {
      if (item.id == kAppMenuQuitId) continue;  // the window's menu bar has that one
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      gtk_widget_set_name(widget, item.id.c_str());
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      items_[item.id] = widget;
    }
    gtk_widget_show_all(menu_);
    add_icon_folder(icon.parent_path());
    indicator_ =
        app_indicator_new_with_path("virelant", icon.stem().c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon.parent_path().c_str());
    app_indicator_set_title(indicator_, "Virelant");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // The model changes on the run time; the menu is changed on the main thread.
    model_.set_on_change([this, alive = alive_, post_main](const MenuItem& line, const MenuItem& stop) {
      post_main([this, alive, line, stop] {
        if (!*alive) return;
        gtk_menu_item_set_label(GTK_MENU_ITEM(items_.at(line.id)), line.label.c_str());
        gtk_widget_set_sensitive(items_.at(stop.id), stop.enabled);
      });
    });
    return true;
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    static_cast<AyatanaTray*>(self)->on_item_(gtk_widget_get_name(GTK_WIDGET(item)));
  }

  TrayModel& model_;
  std::function<void(std::string_view)> on_item_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace

std::expected<std::unique_ptr<TrayIndicator>, std::string> make_tray_indicator(
    TrayModel& model, const std::filesystem::path& icon, std::function<void(std::function<void()>)> post_main,
    std::function<void(std::string_view id)> on_item) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(icon, ec)) return std::unexpected("Missing bundled Virelant icon");
  auto tray = std::make_unique<AyatanaTray>(model, std::move(on_item));
  tray->build(icon, post_main);
  return tray;
}

}  // namespace virelant::desktop_shell
