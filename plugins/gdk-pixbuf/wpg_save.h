// Saving a GdkPixbuf as WPG through the host layer: its colour mapping (so a
// pixbuf is refused or reduced exactly as wpgtool encode does it) and a save
// into a memory destination, handed to the caller's writer.
//
// Options: "depth" "1", "4" or "8" (default: the smallest that holds the
// colours) and "reduce" "yes" or "no" (default "no").
#ifndef WPGFLT_PLUGINS_GDK_PIXBUF_WPG_SAVE_H
#define WPGFLT_PLUGINS_GDK_PIXBUF_WPG_SAVE_H

#include <cstdio>

#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace wpgpixbuf
{

gboolean saveToCallback(GdkPixbufSaveFunc saveFunc, gpointer userData, GdkPixbuf* pixbuf,
                        gchar** keys, gchar** values, GError** error);
gboolean saveFile(FILE* file, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error);
gboolean isSaveOptionSupported(const gchar* key);

}  // namespace wpgpixbuf

#endif
