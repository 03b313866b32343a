// The nine commands the page calls, behind one dispatcher.
#pragma once

#include "webview/app.h"

namespace desktop {

// Runs one of the nine commands and answers through `resolver`; false for any other name (case-sensitive).
bool dispatch_shell_command(webview::App& app, const webview::Invocation& call, const webview::Resolver& resolver);

// Opens an https address with the system's handler.
webview::CommandResult open_external(webview::App& app, const std::string& url);

}  // namespace desktop
