#include "qt/icon.hpp"

#include <QImage>
#include <QPixmap>

#include "core/app_config.hpp"

namespace client::qt {

QIcon default_icon() {
    auto rgba = app_config::default_icon_rgba();
    const int size = app_config::kIconSize;
    QImage image(reinterpret_cast<const uchar*>(rgba.data()), size, size, QImage::Format_RGBA8888);
    // The image only borrows the pixels; the copy owns its own.
    return QIcon(QPixmap::fromImage(image.copy()));
}

}  // namespace client::qt
