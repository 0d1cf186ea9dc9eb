// The default window icon (also the tray icon) as the toolkit's icon.
#pragma once

#include <QIcon>

namespace client::qt {

QIcon default_icon();

}  // namespace client::qt
