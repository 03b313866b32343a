// Desktop notifications: a title and a body shown by the desktop, with data of the caller's own that comes back
// when the person acts on the notification.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

class Notifier {
  public:
    // `action` is "tap" when the person activated the notification itself, else the desktop's action name;
    // `data` is the data the notification was shown with.
    using ActionHandler = std::function<void(const std::string& action, const std::string& data)>;

    virtual ~Notifier() = default;
    // Shows one notification; the error is the notification service's text.
    virtual Result<void> show(const std::string& title, const std::string& body, const std::string& data) = 0;
};

// The desktop's notification service (org.freedesktop.Notifications on the session bus). `app_name` names the
// sender; `handler` runs on the thread of the default main loop, once per action on a notification shown here.
std::unique_ptr<Notifier> make_desktop_notifier(std::string app_name, std::string desktop_entry,
                                                Notifier::ActionHandler handler);

}  // namespace platform
