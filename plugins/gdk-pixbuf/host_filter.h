// The filter as the loader module uses it: loaded once per process through the
// host layer, and the layer's sentences turned into GErrors.
#ifndef WPGFLT_PLUGINS_GDK_PIXBUF_HOST_FILTER_H
#define WPGFLT_PLUGINS_GDK_PIXBUF_HOST_FILTER_H

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "hostkit/wpghost.h"

namespace wpgpixbuf
{

// The filter library, loaded on first use and kept for the life of the
// process (gdk-pixbuf never unloads its modules).  Null when it cannot be
// loaded; then *error, when given, says why.
const WpgHostFilter* hostFilter(GError** error);

// A GError in GDK_PIXBUF_ERROR carrying the host layer's sentence made whole
// about `subject` ("The image" for saves, "The file" by default), since
// programs show the message on its own: a sentence that is only a predicate
// ("has 300 colours, ...") gets the subject, any other its capital letter,
// and each its full stop.  The code is chosen from the layer's status.
void setHostError(GError** error, const WpgHostError& hostError, const char* subject);
void setHostError(GError** error, const WpgHostError& hostError);

}  // namespace wpgpixbuf

#endif
