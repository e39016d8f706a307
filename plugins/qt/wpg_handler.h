// The image handler of the WPG plugin, on the host layer: reads a device's
// WPG file into a QImage (palette, gray or black and white as the file is,
// or averaged down to a smaller size while reading) and writes a QImage as a
// WPG file, mapping its colours as wpgtool encode does.
//
// Reading: QImageReader's size() and imageFormat() are known from the
// filter's set-up and the first row, before the image is decoded.  A file
// that cannot be read fails with the host layer's sentence, which goes to
// the log (category "wpgflt.qt"; QImageReader itself only reports that the
// data could not be read); a file damaged inside its pixel data keeps the
// rows read before the damage in the image passed to read(QImage*), the
// rest filled with the palette's lightest colour.
//
// Writing: the sub-type "1", "4" or "8" sets the depth (default: the
// smallest that holds the colours); more colours than the depth holds are
// reduced.  A write that fails writes nothing to the device, and removes a
// file that was empty when the write began.
#ifndef WPGFLT_PLUGINS_QT_WPG_HANDLER_H
#define WPGFLT_PLUGINS_QT_WPG_HANDLER_H

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>
#include <QString>

#include "hostkit/wpghost.h"

namespace wpgqt
{

class WpgHandler : public QImageIOHandler
{
  public:
    bool canRead() const override;
    bool read(QImage* image) override;
    bool write(const QImage& image) override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;
    bool supportsOption(ImageOption option) const override;

    // Whether the device's next bytes are a WPG image's header: the
    // signature, the image file type and major version 1 (a word-processor
    // document has the same signature and another file type).  Reads nothing.
    static bool canRead(QIODevice* device);

    // The sentence of the last failure, empty when the last call succeeded.
    QString errorText() const
    {
        return error_;
    }

  private:
    // Reads the whole device once and runs the filter's set-up on it, up to
    // the first row: the size, depth and palette.  False when the file
    // cannot be loaded (errorText() says why).
    bool probe() const;
    bool runProbe() const;
    QImage::Format decodedFormat() const;
    bool writeImage(const QImage& image);
    bool fail(const QString& sentence) const;
    // A refusal by the limits says how to stay within them.
    enum Direction { Reading, Writing };
    bool failHost(const WpgHostError& error, Direction direction = Reading) const;

    mutable bool probed_ = false;
    mutable bool probeOk_ = false;
    mutable QByteArray data_;
    mutable WpgHostImage header_{};
    mutable QString error_;
    mutable QString probeError_;
    QSize scaledSize_;
    int32_t saveDepth_ = 0;
    QByteArray badSubType_;
};

}  // namespace wpgqt

#endif
