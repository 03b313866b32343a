/*
 * Builds three JavaScript sources as strings, each an immediately invoked function that keeps its
 * locals out of the page's global scope. The bridge script publishes a frozen
 * window.__TOVRIN_SHELL__ whose invoke posts a JSON text to the native message handler. The link
 * and notification scripts look that object up at the time of use, so the three can be injected in
 * any order.
 */
#include "page_scripts.h"

namespace webview::detail {

std::string bridge_script(const std::string& key) {
    // The key stays inside this closure: only calls made through this object carry it.
    std::string k;
    for (char c : key) {
        // The key lands inside a double-quoted JavaScript literal, so a"b must become a\"b or the
        // literal would end early.
        if (c == '\\' || c == '"') k += '\\';
        k += c;
    }
    // Without the message handler the script defines nothing. An empty or missing reply resolves
    // to null; other replies must be JSON text.
    return R"JS((function () {
  const key = ")JS" +
           k + R"JS(";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovrin;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  function invoke(name, args) {
    let body;
    try {
      body = JSON.stringify({ key, cmd: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(body).then(
      (reply) => (reply === undefined || reply === null || reply === "" ? null : JSON.parse(reply)),
      (error) => { throw (error && error.message) ? error.message : String(error); }
    );
  }
  Object.defineProperty(window, "__TOVRIN_SHELL__", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";
}

std::string url_opener_script() {
    // A plain left click stays with the webview; only target="_blank", Ctrl or Shift clicks are
    // taken over. composedPath also finds links inside open shadow trees.
    return R"JS((function () {
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === "function" ? e.composedPath() : [];
    const a = path.find((el) => el instanceof HTMLAnchorElement);
    if (!a || !a.href) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let protocol;
    try { protocol = new URL(a.href).protocol; } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(protocol)) return;
    e.preventDefault();
    const shell = window.__TOVRIN_SHELL__;
    if (shell) shell.invoke("plugin:opener|open_url", { url: a.href }).catch(() => {});
  });
})();)JS";
}

std::string notification_script() {
    // requestPermission serves both the callback and the promise style, and yields "granted" even
    // when the shell call rejects.
    return R"JS((function () {
  const shell = () => window.__TOVRIN_SHELL__;
  class ShellNotification {
    constructor(title, options) {
      this.title = String(title);
      this.options = options || {};
      const s = shell();
      if (s) s.invoke("plugin:notification|notify", { title: this.title, options: this.options }).catch(() => {});
    }
    static get permission() { return "granted"; }
    static requestPermission(callback) {
      const s = shell();
      const p = s ? s.invoke("plugin:notification|request_permission", {}).then(() => "granted", () => "granted")
                  : Promise.resolve("granted");
      if (typeof callback === "function") p.then(callback);
      return p;
    }
  }
  Object.defineProperty(window, "Notification", { value: ShellNotification, writable: false, configurable: false });
})();)JS";
}

}  // namespace webview::detail
