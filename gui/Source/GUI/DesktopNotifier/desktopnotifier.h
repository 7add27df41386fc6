// Messages for the desktop's notification service (org.freedesktop.Notifications on the session
// bus), for desktops where the tray cannot show them. Sending never waits for the service.
#pragma once

#include <QString>

namespace vks::gui {

enum class NotificationUrgency { Low = 0, Normal = 1, Critical = 2 };

// True when the message was handed to the session bus; false without a bus or a service.
bool sendDesktopNotification(const QString& appName, const QString& title, const QString& text,
                             NotificationUrgency urgency, int timeoutMs);

}  // namespace vks::gui
