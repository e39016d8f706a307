// The Qt image-format plugin for WPG: format key "wpg", MIME type
// application/x-wpg.  One source for Qt 5 and Qt 6.
#ifndef WPGFLT_PLUGINS_QT_WPG_PLUGIN_H
#define WPGFLT_PLUGINS_QT_WPG_PLUGIN_H

#include <QImageIOPlugin>

class WpgPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "wpg.json")

  public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};

#endif
