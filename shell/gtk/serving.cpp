// Serving the page: the shell's own scheme answers from the embedded tree.

#include "shell/gtk/native.h"
#include "shell/rules.h"

#include <libsoup/soup.h>

namespace morvel::shell::gtk {

namespace {

// Kept without a colon, as registration needs the bare name. kStartAddress spells the scheme out
// again, so the two must change together.
constexpr std::string_view kScheme = "morvel";

// Turns what the embedded site answers, status, body and type, into a WebKit response. Refusals
// such as 404 take the same path as a served file.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = ctx->site.serve(method ? method : "GET", path ? path : "/");
  // g_bytes_new copies the body, so WebKit can go on reading the stream after answer is gone.
  g_bytes_ptr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  if (!answer.contentType.empty()) {
    // The header is what the page's fetch sees; the content type alone only steers WebKit.
    webkit_uri_scheme_response_set_content_type(response.get(), answer.contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.contentType.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

const char* const kStartAddress = "morvel://app/";

bool isOurs(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(kScheme) + ":");
}

// The scheme handler holds a bare pointer to ctx with no destroy notice, so ctx must outlive the
// returned context. Being ephemeral, the context keeps no site data on disk.
g_object_ptr<WebKitWebContext> makeWebContext(Context& ctx) {
  auto web = adopt(webkit_web_context_new_ephemeral());
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web.get(), scheme.c_str(), onSchemeRequest, &ctx, nullptr);
  auto* security = webkit_web_context_get_security_manager(web.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Pages load their module scripts and call fetch on this scheme under CORS rules, which need it
  // registered as CORS enabled.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  auto languages = preferredLanguages([](const char* name) { return g_getenv(name); });
  std::vector<const char*> list;
  // The list borrows the strings' own storage, so languages must stay unchanged until the call
  // below. The closing null marks the end of the array for WebKit.
  for (const auto& tag : languages)
    list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(web.get(), list.data());
  return web;
}

} // namespace morvel::shell::gtk
