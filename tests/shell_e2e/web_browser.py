#!/usr/bin/python3
"""A user's web browser for the hub's tests: WebKitGTK in a window on the
current display, with a fresh in-memory profile that accepts every cookie.

Reads one JSON object on standard input:
  {"cookie": {"name", "value", "host"} or null,   set as the shell sets it
   "pages": [{"url", "script" (optional)}],       loaded in turn in one view
   "timeout": seconds per page}
A page is done when its title becomes "done <JSON>"; "script", when given, is
run in the page once it has loaded and must end that way. Prints one line per
page: {"url", "result": <JSON>} or {"url", "error": why}.

Runs under Debian's python3 (the one with the GObject bindings).
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Soup", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, Soup, WebKit2  # noqa: E402


class Browser:
    def __init__(self, request):
        self.pages = list(request["pages"])
        self.timeout = request.get("timeout", 10)
        manager = WebKit2.WebsiteDataManager.new_ephemeral()
        self.cookies = manager.get_cookie_manager()
        self.cookies.set_accept_policy(WebKit2.CookieAcceptPolicy.ALWAYS)
        self.view = WebKit2.WebView.new_with_context(WebKit2.WebContext.new_with_website_data_manager(manager))
        window = Gtk.Window()
        window.set_default_size(800, 600)
        window.add(self.view)
        window.show_all()
        self.view.connect("notify::title", self.on_title)
        self.view.connect("load-changed", self.on_load_changed)
        self.view.connect("load-failed", self.on_load_failed)
        self.page = None
        self.timer = 0
        cookie = request.get("cookie")
        if cookie:
            c = Soup.Cookie.new(cookie["name"], cookie["value"], cookie["host"], "/", -1)
            c.set_http_only(True)
            c.set_same_site_policy(Soup.SameSitePolicy.STRICT)
            self.cookies.add_cookie(c, None, lambda manager, result: (manager.add_cookie_finish(result),
                                                                      self.next_page()))
        else:
            GLib.idle_add(self.next_page)

    def next_page(self):
        if self.timer:
            GLib.source_remove(self.timer)
            self.timer = 0
        if not self.pages:
            Gtk.main_quit()
            return False
        self.page = self.pages.pop(0)
        self.timer = GLib.timeout_add(int(self.timeout * 1000), self.on_timeout)
        self.view.load_uri(self.page["url"])
        return False

    def report(self, **outcome):
        print(json.dumps(dict(url=self.page["url"], **outcome)), flush=True)
        self.page = None
        GLib.idle_add(self.next_page)

    def on_title(self, view, _):
        title = view.get_title() or ""
        if self.page and title.startswith("done "):
            self.report(result=json.loads(title[len("done "):]))

    def on_load_changed(self, view, event):
        if self.page and event == WebKit2.LoadEvent.FINISHED and self.page.get("script"):
            view.evaluate_javascript(self.page["script"], -1, None, None, None, None, None)

    def on_load_failed(self, view, event, uri, error):
        # A load cut short by the next page's is not that page's failure.
        if self.page and not error.matches(WebKit2.network_error_quark(), WebKit2.NetworkError.CANCELLED):
            self.report(error="load failed: %s" % error.message)
        return True

    def on_timeout(self):
        self.timer = 0
        if self.page:
            self.report(error="timed out; title %r" % self.view.get_title())
        return False


def main():
    Gtk.init(None)
    Browser(json.load(sys.stdin))
    Gtk.main()


if __name__ == "__main__":
    main()
