/*
 * Answers Qt's question whether the plugin fits, from the format key alone or by peeking at the
 * device when no key is given, and creates the handler.
 */
#include "wpg_plugin.h"

#include "wpg_handler.h"

QImageIOPlugin::Capabilities WpgPlugin::capabilities(QIODevice* device,
                                                     const QByteArray& format) const
{
    if (format == "wpg") {
        return CanRead | CanWrite;
    }
    if (!format.isEmpty() || !device || !device->isOpen()) {
        return {};
    }
    Capabilities capabilities;
    if (device->isReadable() && wpgqt::WpgHandler::canRead(device)) {
        capabilities |= CanRead;
    }
    return capabilities;
}

QImageIOHandler* WpgPlugin::create(QIODevice* device, const QByteArray& format) const
{
    // The caller owns the handler; the device is only lent to it.
    auto* handler = new wpgqt::WpgHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray("wpg") : format);
    return handler;
}
