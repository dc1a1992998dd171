/*
 * Relays one proxied HTTP request. The target is split into host, port and upstream path, and the
 * client's header lines are captured. A before-command handler may inspect or refuse them. An
 * outbound connection then carries the request, and the response's headers are captured and
 * relayed back the same way. The context's Headers, TransferMode and TransferSource are refilled
 * once per direction, so each handler sees only its own message's headers.
 */
#include "proxy/request_relay.h"

#include "proxy/command_dispatch.h"
#include "proxy/message_transfer.h"
#include "proxy/proxy_server.h"
#include "proxy/socket_layer.h"

namespace {

// Cuts the parameters off at the first "?"; a "#" after it stays part of them.
void SplitOffParams(std::string& text, TURISplit& split) {
    // Only the first '?' counts, so 'a?b?c' gives Params 'b?c'. Without one, text stays whole and
    // Params stays empty.
    const std::size_t question = text.find('?');
    if (question == std::string::npos) return;
    split.Params = text.substr(question + 1);
    text.erase(question);
}

}  // namespace

// Path, then Document, then '?' and Params; Path '/a/', Document 'x.html', Params 'q=1' give
// '/a/x.html?q=1'. Bookmark is never included, and empty Params add no '?'.
std::string TURISplit::GetPathAndParams() const {
    std::string result = Path + Document;
    if (!Params.empty()) result += "?" + Params;
    return result;
}

TURISplit SplitTarget(const std::string& target) {
    TURISplit split;
    std::string text = target;

    // Backslashes in the part before the query or fragment are slashes.
    std::size_t scan = 0;
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        scan = colon + 1;
        auto isSlash = [](char c) { return c == '/' || c == '\\'; };
        if (text.size() >= colon + 3 && isSlash(text[colon + 1]) && isSlash(text[colon + 2]))
            scan = colon + 3;
    }
    for (std::size_t i = scan; i < text.size() && text[i] != '?' && text[i] != '#'; ++i)
        if (text[i] == '\\') text[i] = '/';

    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd != std::string::npos) {
        split.Protocol = text.substr(0, schemeEnd);
        text.erase(0, schemeEnd + 3);
        SplitOffParams(text, split);

        const std::size_t slash = text.find('/');
        std::string authority = text.substr(0, slash);
        std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);

        // Only the first '@' ends the user info. Password is set only when a ':' follows a
        // non-empty user name, so ':p@h' sets neither.
        const std::size_t at = authority.find('@');
        if (at != std::string::npos) {
            const std::string userInfo = authority.substr(0, at);
            const std::size_t userColon = userInfo.find(':');
            split.Username = userInfo.substr(0, userColon);
            if (userColon != std::string::npos && !split.Username.empty())
                split.Password = userInfo.substr(userColon + 1);
            authority.erase(0, at + 1);
        }

        // A bracketed host keeps its colons: '[::1]:8080' gives Host '::1', and the port colon is
        // sought only after ']'.
        const std::size_t open = authority.find('[');
        const std::size_t close = authority.find(']');
        std::size_t portColon;
        if (open != std::string::npos && close != std::string::npos && open < close) {
            split.Host = authority.substr(open + 1, close - open - 1);
            portColon = authority.find(':', close + 1);
        } else {
            // Unbracketed, the first ':' ends the host; no ':' leaves Port empty.
            portColon = authority.find(':');
            split.Host = authority.substr(0, portColon);
        }
        if (portColon != std::string::npos) split.Port = authority.substr(portColon + 1);

        // The slash dropped after the authority is put back: rest 'a/b/c.html' gives Path '/a/b/'
        // and leaves 'c.html'. With no slash, Path is '/'.
        const std::size_t lastSlash = rest.rfind('/');
        if (lastSlash != std::string::npos) {
            split.Path = "/" + rest.substr(0, lastSlash + 1);
            rest.erase(0, lastSlash + 1);
        } else {
            split.Path = "/";
        }
        text = rest;
    } else {
        SplitOffParams(text, split);
        // A schemeless target keeps its path as sent, with no '/' added; 'page.html' leaves Path
        // empty.
        const std::size_t lastSlash = text.rfind('/');
        if (lastSlash != std::string::npos) {
            split.Path = text.substr(0, lastSlash + 1);
            text.erase(0, lastSlash + 1);
        }
    }

    // Params were cut first, so a '#' becomes the bookmark only when it comes before any '?'.
    const std::size_t hash = text.find('#');
    split.Document = text.substr(0, hash);
    if (hash != std::string::npos) split.Bookmark = text.substr(hash + 1);
    return split;
}

// Each line counts two bytes more for its line end, on top of ReadLn's own per-line limit. On a
// throw, the lines read so far stay in headers.
void CaptureHeaders(TConnection& connection, THeaderList& headers) {
    std::size_t total = 0;
    for (;;) {
        std::string line = connection.ReadLn();
        if (line.empty()) return;
        // Without a bound on the whole, one peer could fill the memory line by line.
        total += line.size() + 2;
        if (total > kMaxHeaderBytes) throw EProxyError("Max line length exceeded.");
        headers.push_back(std::move(line));
    }
}

void RelayRequest(TCommand& command) {
    command.PerformReply = false;
    THTTPProxyServerContext& context = *command.Context;
    THTTPProxyServer& server = context.Server();
    context.Command = command.CommandHandler->Command;
    // Fails before any outbound client exists.
    if (command.Params.empty()) throw EProxyError("Request target missing.");
    context.Target = command.Params[0];

    // Closed (if opened), unpublished and destroyed on every way out.
    TOutboundClientScope outbound(context);
    const TURISplit split = SplitTarget(context.Target);
    outbound->Host = split.Host;
    outbound->Port = PortFromText(split.Port, 80);
    context.Document = split.GetPathAndParams();

    // Cleared because CaptureHeaders only appends.
    context.Headers.clear();
    CaptureHeaders(context.Connection(), context.Headers);
    // Reset before each handler, which may change it for this message alone.
    context.TransferMode = server.DefaultTransferMode;
    context.TransferSource = tsClient;
    if (server.OnHTTPBeforeCommand) server.OnHTTPBeforeCommand(context);
    // A handler refuses the request by closing the client connection.
    if (!context.Connection().Connected()) return;

    // Host and port as the handler left them.
    outbound->Connect();
    TConnection& upstream = outbound->Connection();
    // rmRefused ends the request with no response read; any other result goes on to the upstream's
    // response headers.
    if (RelayMessage(context, context.Connection(), upstream) == rmRefused) return;

    // The request's lines are gone by the time OnHTTPResponse runs.
    context.Headers.clear();
    CaptureHeaders(upstream, context.Headers);
    context.TransferMode = server.DefaultTransferMode;
    context.TransferSource = tsServer;
    if (server.OnHTTPResponse) server.OnHTTPResponse(context);
    RelayMessage(context, upstream, context.Connection());
}
