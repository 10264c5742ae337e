#pragma once
// Serves the embedded page files on the secure scheme kestrovane-ui://localhost/: each request
// decompresses its file, and the document goes out with the page's Content-Security-Policy, its
// script-src extended by the page's script digests.

#include "desktop/app_context.hpp"

#include <webkit2/webkit2.h>

namespace kestrovane::desktop::shell {

// `context` must outlive the web context.
void register_page_scheme(WebKitWebContext* web_context, const ApplicationContext& context);

}  // namespace kestrovane::desktop::shell
