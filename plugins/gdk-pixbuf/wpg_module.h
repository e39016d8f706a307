// The two functions gdk-pixbuf looks up in a loader module.
#ifndef WPGFLT_PLUGINS_GDK_PIXBUF_WPG_MODULE_H
#define WPGFLT_PLUGINS_GDK_PIXBUF_WPG_MODULE_H

#include <gdk-pixbuf/gdk-pixbuf-io.h>

extern "C" {
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
}

#endif
