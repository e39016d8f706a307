// The smallest Qt program that reads an image: prints the width, height and
// bits per pixel of QImage(FILE).  The fresh-root packaging check runs it
// against the installed packages, with nothing but Qt's own libraries.
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const QImage image(QString::fromLocal8Bit(argv[1]));
    if (image.isNull()) {
        std::fprintf(stderr, "%s: Qt read no image\n", argv[1]);
        return 1;
    }
    std::printf("%d %d %d\n", image.width(), image.height(), image.depth());
    return 0;
}
