/*
 * Serves the page scheme. register_page_scheme installs serve as the scheme's handler, with the
 * ApplicationContext as user data, and marks the scheme secure. serve rejects URIs outside the
 * page origin and looks the path up in the embedded assets. It returns the bytes as a memory
 * stream with a content type chosen from the path, and HTML documents also get a
 * Content-Security-Policy header.
 */
#include "desktop/shell/page_scheme.hpp"

#include "desktop/shell/page_bridge.hpp"

#include <string>

namespace kestrovane::desktop::shell {
namespace {

// A URI outside the origin and a missing file both get the same not-found error.
void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = *static_cast<const ApplicationContext*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (uri == nullptr || path == nullptr || !is_page_uri(uri)) {
        finish_not_found(request);
        return;
    }
    auto bytes = context.assets.lookup(path);
    if (!bytes) {
        finish_not_found(request);
        return;
    }
    const std::string key = path;
    const auto size = static_cast<gint64>(bytes->size());
    // The bytes are moved to the heap and tied to the stream's lifetime through set_data_full,
    // because the memory stream reads them in place without copying.
    auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        owned->data(), static_cast<gssize>(owned->size()), nullptr);
    g_object_set_data_full(G_OBJECT(stream), "kestrovane-bytes", owned,
                           [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, std::string(asset_content_type(key)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Only HTML documents carry the policy. It uses the configured policy extended with the
    // digests of that document's scripts.
    if (key.ends_with(".html")) {
        const std::string policy =
            policy_with_script_digests(context.config.security_policy, context.assets.script_digests(key));
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These two calls release only this function's references once the request is finished.
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* web_context, const ApplicationContext& context) {
    const std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &serve,
                                           const_cast<ApplicationContext*>(&context), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                          scheme.c_str());
}

}  // namespace kestrovane::desktop::shell
