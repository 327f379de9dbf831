/*
 * Builds the web context with its memory limits and turns off the costly features in a view's
 * settings.
 */
#include "WebMemory.h"

WebKitWebContext* newLowMemoryEphemeralContext() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  // Thresholds are fractions of the limit: with 160 MB, about 53 MB here and 80 MB for the strict
  // one. A kill threshold of 0 turns killing off.
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  // Both properties can be set only at construction, hence g_object_new with them in place.
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

void applyWebMemorySettings(WebKitWebView* webView) {
  WebKitSettings* settings = webkit_web_view_get_settings(webView);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
}
