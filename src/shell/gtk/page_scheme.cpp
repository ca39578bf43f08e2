#include "shell/gtk/page_scheme.hpp"

#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "shell/page_address.hpp"
#include "shell/shell_config.hpp"

namespace krl::shell {

namespace {

void fail(WebKitURISchemeRequest* request, const char* message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto& files = *static_cast<const PageFiles*>(user_data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::optional<std::string> path = uri ? page_request_path(uri) : std::nullopt;
    auto file = path ? files.resolve(*path) : std::nullopt;
    if (!file) {
        fail(request, "no such page");
        return;
    }

    // The stored bytes live as long as the program: the stream reads them in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(file->data.data(), gssize(file->data.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(file->data.size()));
    const std::string type(file->content_type);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());

    // fetch() only sees headers that are sent as headers, and the policy applies to the
    // page only as a header: both go with every file.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& header : page_response_headers(file->content_type))
        soup_message_headers_append(headers, std::string(header.name).c_str(), std::string(header.value).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers

    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const PageFiles& files) {
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, const_cast<PageFiles*>(&files), nullptr);
    // A secure origin of its own: local storage and fetch() work for it as for https.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace krl::shell
