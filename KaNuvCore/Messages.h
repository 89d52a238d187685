// The library's catalog messages: number and English default text of each,
// written once here, and builders that make a catalog message from an entry.
// Keep the entries ordered by number; numbers are unique within the library.
#pragma once
#include "KaNuvCore/Catalog.h"
#include "KaNuvCore/ExceptionTracer.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxMsg/CreateMessage_t.h"

namespace KaNuvCore {

// All members are static. Call sites name an entry, hand it to one of the builders below, and
// stream the values for its placeholders into the result.
class Messages {
public:
    // Pairs a catalog number with its English text. The placeholders %1, %2 and so on are filled
    // in the order values are streamed into a builder.
    struct Entry {
        // Passed to the catalog together with the text, so two entries must never share a number.
        int number;
        // Points to a string literal, so entries own no memory and can be constexpr.
        const char* text;
    };

    // Console prefixes.
    static constexpr Entry InfoPrefix{1, "INFO:"};
    // Chosen by FormatStdOutput for the Note type. Like the other prefixes, it takes no
    // parameters.
    static constexpr Entry NotePrefix{2, "NOTE:"};
    // Chosen by FormatStdOutput for the Warning type.
    static constexpr Entry WarningPrefix{3, "WARNING:"};
    // Chosen for the Error type. Any type FormatStdOutput does not name gets the uncatalogued
    // prefix "       *" instead.
    static constexpr Entry ErrorPrefix{4, "ERROR:"};
    // FormatUsage appends a space and the command to it. The length of its formatted text decides
    // how many spaces replace it on later usage lines.
    static constexpr Entry UsagePrefix{5, "Usage:"};

    // Configuration migration.
    static constexpr Entry MigrateParameter{6, "Migrating parameter to namespace %1 : %2=%3\n"};
    // Takes the namespace and then the value; the parameter name is fixed in the text. Streaming
    // "nuv.http" and "TRUE" prints "Migrating parameter to namespace nuv.http :
    // LOCAL_INFO_ONLY=TRUE" and a newline.
    static constexpr Entry MigrateLocalInfoOnly{7, "Migrating parameter to namespace %1 : LOCAL_INFO_ONLY=%2\n"};
    // Takes one value, the data directory path, which is printed on its own line after a space and
    // followed by a blank line.
    static constexpr Entry MigrateNoDbAccess{
        8,
        "Migration requires read and write access to the configuration database. Make sure the user executing "
        "this program has the correct permission to write to the QX Kavelin data directory:\n %1\n\n"};
    // Takes no parameters, since both namespaces are written into the text, and ends with a blank
    // line.
    static constexpr Entry MigrateAppliedCb{9, "Migration applied for namespaces: nuv.cb and nuv.cb.ports.\n\n"};
    // Takes three namespace names in order and prints them as "%1, %2, and %3", then a blank line.
    static constexpr Entry MigrateApplied{10, "Migration applied for namespaces: %1, %2, and %3.\n\n"};
    // Takes the path of the configuration file being migrated.
    static constexpr Entry MigrateFileOpened{11, "The configuration file %1 has been opened for migration.\n"};
    // Takes the path of the file named by an INCLUDE line.
    static constexpr Entry MigrateIncluding{12, "Including file %1 for migration.\n"};
    // Takes the INCLUDE file's path. The text says the file is ignored, not that the migration
    // stops.
    static constexpr Entry MigrateIncludeMissing{
        13, "Migration cannot open the INCLUDE file %1. This file will be ignored.\n"};
    // Takes the file path and then the IO error text. The error is printed on a line of its own.
    static constexpr Entry MigrateIncludeIOError{
        14,
        "The following IO error was encountered while migrating the file %1. The remaining portion of this "
        "file will be ignored:\n%2\n"};
    // Handles.
    static constexpr Entry MemoryAllocation{15, "Memory allocation error in %1."};
    // Takes the name of the place where the null pointer was found. The entry above takes the same
    // kind of value for an allocation failure.
    static constexpr Entry NullPointer{16, "Unexpected null pointer encountered in %1."};

    // SOAP parser.
    static constexpr Entry SoapSaxException{17, "SOAPParser::Parse() KaPaxXml::SAX::SAXException_t encountered: %1"};
    // Takes two values printed side by side after "unexpected element:", so together they identify
    // the element.
    static constexpr Entry SoapStartElementNull{
        18,
        "SOAPParser::StartElement() Error. SOAPElement::StartElement() returned NULL. Parser received unexpected "
        "element: %1 %2"};
    static constexpr Entry SoapCharactersNoElement{19,
                                                   "SOAPParser::Characters() Parser error: Current element is NULL."};
    // Takes two values identifying the element being ended, as in the start-element entry above.
    static constexpr Entry SoapEndElementNoElement{
        20, "SOAPParser::EndElement() Parser error: Current element is NULL: %1 %2."};
    // SOAP envelope and date, time and duration arguments.
    static constexpr Entry SoapHeaderAfterBody{
        21, "SOAPEnvelope::SetSOAPHeader(): The SOAP header cannot be set because the body already exists."};
    // Takes no parameters. Like the other SOAPEnvelope entries, it names the method inside the
    // text itself.
    static constexpr Entry SoapMethodAfterFault{
        22, "SOAPEnvelope::SetMethod(): The SOAP method cannot be set because the SOAP fault element already exists."};
    static constexpr Entry SoapMethodBodyNotEmpty{
        23,
        "SOAPEnvelope::SetMethod(): The SOAP method cannot be set because the SOAP body element already contains a "
        "child."};
    // Takes no parameters. The text tells the caller to set the method before the arguments.
    static constexpr Entry SoapArgsWithoutMethod{
        24,
        "SOAPEnvelope::SetArgs(): The SOAP arguments cannot be set because the method has not been set. Set the "
        "method first before setting the arguments."};
    // Takes the start element found, then the one expected. For example, "a:Doc" and "Envelope"
    // read "The start element a:Doc should be Envelope."
    static constexpr Entry SoapWrongRoot{
        25,
        "SOAPEnvelope::ReadFrom() has determined that the specified SOAP document is invalid. The start element %1 "
        "should be %2."};
    // Takes the version the document declares.
    static constexpr Entry SoapWrongVersion{
        26,
        "SOAPEnvelope::ReadFrom() has determined that the specified SOAP document is invalid. The document version "
        "%1 is not supported by this parser."};
    static constexpr Entry SoapNoBody{
        27,
        "SOAPEnvelope::ReadFrom() has determined that the specified SOAP document is invalid because it is missing "
        "the SOAP body."};
    // Takes no parameters, and unlike the neighbouring entries, its text names no method.
    static constexpr Entry SoapInvalidDate{
        28, "The string specified is not a valid date. The format expected is that specified by the standard ISO8601."};
    // Takes the duration text that could not be read.
    static constexpr Entry SoapInvalidDuration{
        29,
        "SOAPArgDuration::UnicodeToDuration() The specified SOAP duration argument %1 is in an unknown format. Only "
        "time duration arguments in ISO8601 format are recognized by this parser."};

    // HTTP message layer, addressing and name resolution.
    static constexpr Entry AlreadyClosed{30, "%1 is already closed."};
    // Takes no parameters. The entry below is a shorter text for an end of data in the same
    // stream.
    static constexpr Entry ChunkedEndInData{
        31,
        "The HTTP ChunkedInputStream encountered an unexpected end of data. The peer process has unexpectedly "
        "terminated the message."};
    static constexpr Entry ChunkedEndAfterData{32, "ChunkedInputStream: Unexpected end of data."};
    // Takes the details of what is wrong with the PROXY entry.
    static constexpr Entry InvalidProxyEntry{
        33,
        "An invalid server entry has been detected in the PROXY parameter. Check the following details for further "
        "information on how to correct the problem: %1"};
    // Takes the character that could not be decoded.
    static constexpr Entry Base64InvalidCharacter{34, "Encode::DecodeBase64 detected invalid character %1."};
    // Takes the length of the string that was found.
    static constexpr Entry Base64InvalidLength{35, "Encode::DecodeBase64 detected an invalid string length %1."};
    // Takes no parameters. It refers to the byte count fixed when the stream was made; the entry
    // below covers the opposite case.
    static constexpr Entry FixedSizeTooMuch{
        36,
        "FixedSizeOutputStream::Write() The caller has attempted to write more bytes than was originally "
        "specified for this object."};
    static constexpr Entry FixedSizeTooLittle{
        37,
        "FixedSizeOutputStream::Close() The caller has attempted to close the stream before writing the number "
        "of bytes that was originally specified for this object."};
    // File-transfer clients.
    static constexpr Entry FxMaxRetriesReached{38, "The maximum number of retries has been reached."};
    // Takes the name of the file that already exists.
    static constexpr Entry FxHttpCreateFileExists{
        39,
        "The file %1 could not be transferred because a file with the same name already exists and the create "
        "option was specified. Try removing the file first."};
    // HTTP client and server.
    static constexpr Entry UriStatus{40, "Request for the URI %1 returned an HTTP status of %2."};
    // Takes the socket error text.
    static constexpr Entry ProxyConnectFailed{
        41, "Connection to the HTTP Proxy server failed due to the socket connection error: %1"};
    // Takes the connection error text.
    static constexpr Entry BrokerUnavailable{
        42, "Unable to connect to the KA Communication Broker. The connection error returned was: %1"};
    static constexpr Entry ProxyAuthTrialsUsedUp{
        43,
        "The maximum number of attempts to authenicate with the HTTP Proxy server has been reached. Check that the "
        "HTTP Proxy credentials username and password have been set and are correct."};
    static constexpr Entry ProxyAuthRequired{
        44,
        "The HTTP Proxy requires authentication. Check that the HTTP Proxy credentials username and password have "
        "been set and are correct."};
    // Takes the broker's host and port, then the proxy. Streaming "h", "383" and "p" gives "on
    // host h:383 ... the HTTP Proxy p".
    static constexpr Entry ProxyBrokerUnavailable{
        45,
        "Connection to the KA Communication Broker on host %1:%2 failed because the HTTP Proxy %3 returned an HTTP "
        "status of ServiceUnavailable."};
    // Takes the same three values as the entry above, but for the target server instead of the
    // broker.
    static constexpr Entry ProxyTargetUnavailable{
        46,
        "Connection to the target server on host %1:%2 failed because the HTTP Proxy %3 returned an HTTP status of "
        "ServiceUnavailable"};
    // Takes the status the proxy returned.
    static constexpr Entry ProxyStatus{47, "Connection to the HTTP Proxy server failed with a return HTTP status: %1"};
    // Takes the proxy name that was looked up.
    static constexpr Entry ProxyNotConfigured{
        48, "HttpClientConnection::GetProxyPort() There is no proxy configured with the name %1."};
    // Takes the server's target ID, then the list it was checked against; both are quoted.
    static constexpr Entry TargetIdMismatch{
        49,
        "The HTTP server failed authentication. The server's target ID '%1' is not specified in the target ID "
        "list: '%2'."};
    static constexpr Entry ResponseStatus100Refused{
        50, "CreateResponse(): Applications are not allowed to set an HTTP status of 100-continue in the response."};
    // Takes the largest number of characters allowed.
    static constexpr Entry FirstLineTooLong{
        51,
        "The first line of the input request contains too many characters. For security reason a maximum of %1 is "
        "allowed."};
    static constexpr Entry RequestWithoutData{
        52,
        "The HTTP input request has been determined to be invalid because it does not contain any data. See the HTTP "
        "specification RFC 2616 for a description of a valid HTTP request."};
    static constexpr Entry RequestWithoutNewline{
        53,
        "The HTTP input request has been determined to be invalid because the request ended before a newline "
        "character was encountered. See the HTTP specification RFC 2616 for a description of a valid HTTP request."};
    static constexpr Entry RequestWithoutMethod{
        54,
        "The HTTP input request has been determined to be invalid because the first line does not specify an HTTP "
        "method. See the HTTP specification RFC 2616 for a description of a valid HTTP request."};
    // Takes the protocol text from the request line.
    static constexpr Entry ProtocolNotRecognized{
        56,
        "The HTTP input request has been determined to be invalid because the HTTP protocol %1 is not recognized by "
        "this application."};
    static constexpr Entry ResponseAlreadyCreated{57, "The HTTP response has already been created."};
    static constexpr Entry ResponseEndOfFile{
        58, "An unexpected end of file was encountered while receiving the HTTP response."};
    static constexpr Entry ResponseAndRequestClosed{59, "InputResponse and OutputRequest are already closed."};
    static constexpr Entry ResponseEndOfStream{60, "InputResponse: Unexpectedly reached the end of the input stream."};
    static constexpr Entry ResponseIncomplete{61, "InputResponse: The HttpInputResponse is incomplete."};
    // Takes the version string from the response, quoted.
    static constexpr Entry ResponseVersion{62, "InputResponse: The HTTP version '%1' is not supported."};
    // Takes the name of the header that was refused.
    static constexpr Entry HeaderNotSettable{63, "SetHeader(): The HTTP header %1 may not be set by the application."};
    static constexpr Entry HeaderLineBreak{
        64, "SetHeader(): The ASCII characters '\\r' and '\\n' may not be set in HTTP headers."};
    static constexpr Entry BodyLengthNegative{
        65, "SetBodyLength(): The HTTP body length must be equal to or greater than zero."};
    static constexpr Entry NuvModeAfterWrite{
        66, "SetNuvServer(): Changing the NUV mode is not allowed after calling Write()."};
    static constexpr Entry HeaderAfterFlush{67,
                                            "SetHeader() may not be called after the HTTP headers have been flushed."};
    static constexpr Entry BodyLengthAfterFlush{
        68, "SetBodyLength() may not be called after the HTTP headers have been flushed."};
    static constexpr Entry ConnectionCloseAfterFlush{
        69, "SetConnectionClose() may not be called after the HTTP headers have been flushed."};
    // Takes no parameters. By its text, it applies to memory-based requests only.
    static constexpr Entry ReceiveBeforeClose{
        70, "ReceiveResponse() may not be called before calling Close() with memory based requests."};
    // Takes the address. The entry below takes the same value.
    static constexpr Entry NoServerActive{71, "There is no server process active for address: %1."};
    static constexpr Entry NoServerRegistered{72, "There is no server process registered for address: %1."};
    static constexpr Entry NoResponse{
        73, "An exception occured which has prevented the receipt of an HTTP response from the peer application."};
    // Takes the name of the object that is already closed.
    static constexpr Entry WriteAfterClose{74, "Write() may not be called because %1 is already closed."};
    // Takes two status values, the second shown in parentheses after the first.
    static constexpr Entry RequestForbidden{
        83, "The HTTP request was denied by the server. The HTTP status returned by the server is: %1 (%2)"};
    // Takes the name of the closed object, as the write entry above does.
    static constexpr Entry FlushAfterClose{84, "Flush() may not be called because %1 is already closed."};
    // Takes five values, each printed on its own line: IP address, sender ID, method, URI and
    // response status.
    static constexpr Entry ServerAccess{
        85,
        "The server was accessed by an HTTP client with the following data:\nIP address: %1\nSender ID: "
        "%2\nHTTP method: %3\nRequested URI: %4\nResponse status: %5"};
    static constexpr Entry MemoryBasedAfterFlush{
        86, "SetMemoryBased() may not be called after the HTTP headers have been flushed."};
    static constexpr Entry BodyForHead{
        87, "Write(): The application may not write an HTTP body if the client has sent an HTTP 'HEAD' request."};
    static constexpr Entry BodyAfterZeroLength{
        88,
        "Write(): Data may not be written to the HTTP output response because the HTTP body length has already been "
        "set to zero."};
    // Takes the client's host.
    static constexpr Entry PlainClientRefused{89,
                                              "A non-SSL client at host %1 has attempted an unauthorized connection."};
    // Takes the client's host. The text ends at a colon and has no placeholder after it.
    static constexpr Entry SslClientFailed{
        90, "The incoming HTTPS client connection from host %1 failed due to the SSL error:"};
    // Takes the client first and then its host.
    static constexpr Entry CoreIdRefused{
        92, "Client %1 at host %2 has attempted an unauthorized connection. The connection has been rejected."};
    static constexpr Entry Http10ReplyClose{
        94, "SendResponse(): The HTTP client is using HTTP version 1.0. The socket will now be closed."};
    // Takes the name of the closed object. The text already puts "the" in front of it.
    static constexpr Entry ReceiveAfterClose{95,
                                             "ReceiveRequest() may not be called because the %1 is already closed."};
    static constexpr Entry InvalidClientRequest{
        96, "An HTTP ProtocolException was encountered due to an invalid client request."};
    // Takes four values in order: IP address, sender ID, path and method.
    static constexpr Entry PrivatePathRefused{
        97,
        "Client on IP '%1' with sender ID '%2' tried to access the private path '%3' using method '%4'. Sending "
        "'Access Forbidden' reply."};
    // Takes the client, the sender ID, the path and the method, in that order.
    static constexpr Entry WrongCredentials{
        98,
        "Client (%1) with sender ID '%2' sent wrong credentials for authorization. Client tried to access '%3' using "
        "method '%4'. Sending 'Unauthorized' reply."};
    // Takes the bind address, the port and the error text; the first two are quoted.
    static constexpr Entry ServerPortFailed{
        99,
        "Opening the server port or the lookup for the bind address failed: Bind address: '%1', port: '%2', error "
        "message: %3."};
    static constexpr Entry ServerInterrupted{100, "HttpServer: The user has interrupted the server."};
    // Takes the client's IP address.
    static constexpr Entry HostNotAccepted{
        101,
        "Client with IP address '%1' tried to access. Server is configured to not allow any access from this "
        "address."};
    // Takes the IP address of the node that was not accepted.
    static constexpr Entry ConnectionLimitReached{
        102,
        "Could not accept incoming connection from node with IP address '%1' because the maximum number of "
        "connections has been reached."};
    static constexpr Entry InputSubstreamClosed{104, "InputStreamSequencer: Substream is already closed."};
    // Takes the rejected value. The four address entries that follow also take it as their only
    // value, %1.
    static constexpr Entry HostWildcard{
        105,
        "The specified value '%1' is not valid for this configuration parameter. The '*' wildcard character is "
        "only allowed as the first character for domain names. For example *.sales.corp.lan and *.corp.lan are "
        "allowed, but alpha.*.corp.lan, *.sales.corp.*, and *.*.corp.lan are not. This value will be ignored. "
        "Please correct the invalid value in the configuration database."};
    // Takes the rejected IPv4 value.
    static constexpr Entry IP4AfterWildcard{
        106,
        "The specified value '%1' is not valid for this configuration parameter. IP values or ranges are not "
        "allowed once a '*' wildcard character has been specified in an IP address. For example 15.10.*.* is "
        "allowed, but 15.*.110.* and 15.*.0-248.* are not. This value will be ignored. Please correct the "
        "invalid value in the configuration database."};
    // Takes the rejected IPv4 value that holds a second range or a range after a wildcard.
    static constexpr Entry IP4Range{
        107,
        "The specified value '%1' is not valid for this configuration parameter. Only one range is allowed per "
        "IP address and this range must come before any '*' wildcard characters in the specified IP address. "
        "For example 15.10.0-248.* is allowed, but 15.*.0-248.* and 15.0-10.0-248.* are not. This value will be "
        "ignored. Please correct the invalid value in the configuration database."};
    // Takes the rejected IPv6 value.
    static constexpr Entry IP6AfterWildcard{
        108,
        "The specified value '%1' is not valid for this configuration parameter. IP values or ranges are not "
        "allowed once a '*' wildcard character has been specified in an IP address. For example "
        "15:10:30:56:20:35:*:* is allowed, but 15:*:30:56:20:35:*:* and 15:*:0-56:30:20:35:*:* are not. This "
        "value will be ignored. Please correct the invalid value in the configuration database."};
    // Takes the rejected IPv6 value that holds a second range or a range after a wildcard.
    static constexpr Entry IP6Range{
        109,
        "The specified value '%1' is not valid for this configuration parameter. Only one range is allowed per "
        "IP address and this range must come before any '*' wildcard characters in the specified IP address. "
        "For example 15:10:30:35:55:22:0-56:* is allowed, but 15:10:30:35:55:*:0-56:* and "
        "15:10:30:35:55:0-22:0-56:* are not. This value will be ignored. Please correct the invalid value in "
        "the configuration database."};
    // Takes the details of what is wrong with the host entry.
    static constexpr Entry InvalidHostEntry{
        110,
        "An invalid host entry has been detected in the [cb.ports] namespace. Check the following details for "
        "further information on how to correct the problem. %1"};
    // Built with Warn by the LLBServer constructor, which throws it every time it is called.
    static constexpr Entry LLBServerDeprecated{111,
                                               "The LLBServer() class has been deprecated with this release of NUV."};
    // Takes the limit on the number of header characters.
    static constexpr Entry HeaderTooLong{
        112,
        "The number of characters in the headers are limited to %1 characters for security reasons. This "
        "request exceeds the maximum number and will be rejected."};
    static constexpr Entry OutputSubstreamClosed{113, "OutputStreamSequencer: Substream is already closed."};
    static constexpr Entry SequencerNotOpen{114, "Sequencer::Next(): Stream is not open."};
    // File-transfer client.
    static constexpr Entry FxRetriesBelowOne{
        115, "FxClient::Options: Illegal value: the maximum number of retries must be at least one."};
    // Takes no parameters. It is named after the FxClient constructor in its text.
    static constexpr Entry FxClientNoMessenger{116, "FxClient::FxClient() The Messenger object must not be null."};
    // Takes the path of the local file that already exists.
    static constexpr Entry FxLocalFileExists{117, "Could not write the local file %1 because the file already exists."};
    // File-transfer server: its directories.
    static constexpr Entry FxBaseDirMissing{118, "Missing required directory FX_BASE_DIRECTORY='%1'.\n"};
    // Like the other directory entries in this group, it takes the configured path, quoted, and
    // ends with a newline.
    static constexpr Entry FxBaseDirNotReadable{119, "No read access on directory FX_BASE_DIRECTORY='%1'.\n"};
    static constexpr Entry FxTempDirMissing{120, "Missing required directory FX_TEMP_DIRECTORY='%1'.\n"};
    static constexpr Entry FxTempDirNotReadable{121, "No read access on directory FX_TEMP_DIRECTORY='%1'.\n"};
    static constexpr Entry FxTempDirNotWritable{122, "No write access on directory FX_TEMP_DIRECTORY='%1'.\n"};
    static constexpr Entry FxUploadDirMissing{123, "Missing required directory FX_UPLOAD_DIRECTORY='%1'.\n"};
    // Takes the configured upload directory, quoted.
    static constexpr Entry FxUploadDirNotReadable{124, "No read access on directory FX_UPLOAD_DIRECTORY='%1'.\n"};
    // File-transfer server: uploads.
    static constexpr Entry FxOutputFileUndeletable{
        125,
        "FxServer: The output file already exists and cannot be deleted. The upload will be rejected for file: %1"};
    // Broker client: locating and pinging.
    static constexpr Entry CbUnavailable{
        126,
        "LocateServer() cannot contact the KA Communication Broker at: %1. Ensure that the KA Communication Broker "
        "has been started."};
    // Takes no parameters; the 512kb limit is written into the text.
    static constexpr Entry PingReflectTooLong{
        127, "PingServer(): The ping reflect buffer exceeds the maximum size of 512kb. The request has been rejected."};
    // RPC: calls and responses.
    static constexpr Entry RpcResponseStatus{128, "RpcResponse: Error: The server returned HTTP status '%1'."};
    // Takes no parameters.
    static constexpr Entry RpcResponseNoType{129, "RpcResponse: The response contains data of an unrecognized type."};
    static constexpr Entry RpcResponseMediaType{
        130, "RpcResponse: The response contains data with an unrecognizable media type."};
    static constexpr Entry RpcRequestNoContentType{
        131, "RpcServerCall(): The request is missing the HTTP request header Content-Type."};
    static constexpr Entry RpcRequestEmptyContentType{
        132, "RpcServerCall(): The request has an invalid HTTP request Content-Type."};
    static constexpr Entry RpcRequestNoMediaType{
        133, "RpcServerCall() The request is missing the media-type in HTTP request Content-Type header."};
    static constexpr Entry RpcRequestMediaType{
        134, "RpcServerCall() The request has an invalid media-type in the HTTP request Content-Type header."};
    // Takes no parameters. The text says a request may not carry a fault.
    static constexpr Entry RpcRequestHoldsFault{
        135, "RpcServerCallImpl::ReadRequest(): The SOAP message read contained a SOAP fault. This is not allowed."};
    static constexpr Entry RpcRequestNoMethod{
        136, "RpcServerCallImpl::ReadRequest(): The SOAP message read is missing the method."};
    static constexpr Entry RpcRequestNoMethodName{
        137, "RpcServerCallImpl::ReadRequest(): The SOAP message read is missing the method name."};
    static constexpr Entry RpcResponseNoMethod{138, "RpcServerCall::CreateResponse(): Unexpected NULL pointer."};
    // RPC: method handlers.
    static constexpr Entry RpcCharFunctionNull{
        141, "RpcDefaultCharHandler::RpcDefaultCharHandler() Illegal argument error."};
    static constexpr Entry RpcUCharFunctionNull{
        142, "RpcDefaultUCharHandler::RpcDefaultUCharHandler() Illegal argument error."};
    // RPC: clients and servers.
    static constexpr Entry RpcClientNoMessenger{139, "RpcClient::RpcClient() The Messenger object must not be null."};
    // Takes the name of the RPC server that could not be located.
    static constexpr Entry RpcClientUnknownService{140, "RpcClient::CreateCall() Cannot locate RPC Server: %1."};
    // Takes no parameters. Like the Register and Deregister entries after it, it names the null
    // argument in its text.
    static constexpr Entry RpcRegisterNoName{143, "RpcServer::Register() method name is null."};
    static constexpr Entry RpcRegisterNoServerHandler{144, "RpcServer::Register() RpcServerHandler is null."};
    static constexpr Entry RpcRegisterNoMethod{145, "RpcServer::Register() method is null."};
    static constexpr Entry RpcRegisterNoHandler{146, "RpcServer::Register() handler is null."};
    static constexpr Entry RpcDeregisterNoMethod{147, "RpcServer::Deregister() method is null."};
    static constexpr Entry RpcDeregisterState{148, "RpcServerImpl::Deregister() Illegal state error."};
    // Store-and-forward: lists, body files and data files.
    static constexpr Entry SnfListAtEnd{149, "%1: The end of the list has been reached."};
    // Takes the caller's name, which is printed before the colon.
    static constexpr Entry SnfNoEntryForKey{150, "%1: There is no entry available for the specified key."};
    // Takes the path of the directory that could not be created.
    static constexpr Entry SnfBufferDirFailed{151, "FileHandler::Initialize(): Failed to create buffer directory: %1"};
    // Takes the directory path.
    static constexpr Entry SnfBodyDirFailed{152, "FileHandler::GetUniqueFilePath(): Could not create directory: %1"};
    static constexpr Entry SnfIllegalOpenMode{153, "RandomAccessFileImpl::RandomAccessFileImpl: Illegal open mode."};
    // Takes the file first and then the error number.
    static constexpr Entry SnfOpenFailed{
        154, "RandomAccessFileImpl::RandomAccessFileImpl(%1): Open failed with error number: %2."};
    static constexpr Entry SnfInvalidFile{155, "RandomAccessFileImpl::RandomAccessFileImpl: Invalid FILE*."};
    static constexpr Entry SnfFileClosed{156, "%1: The snf data file is already closed."};
    // Takes errno.
    static constexpr Entry SnfWriteFailed{157, "RandomAccessFile::Write: Write failed: errno: %1."};
    static constexpr Entry SnfReadFailed{158, "RandomAccessFile::Read: Read failed: errno %1."};
    static constexpr Entry SnfInvalidPosition{159, "RandomAccessFile::Seek: Invalid position."};
    // Takes errno from the failed fseek.
    static constexpr Entry SnfSeekFailed{160, "RandomAccessFile::Seek: fseek failed: errno: %1."};
    static constexpr Entry SnfCloseFailed{161, "RandomAccessFile::Close: Failed to close file."};
    // Takes errno. Its text differs from the entry below only in the case of "read".
    static constexpr Entry SnfNegativeLength{162, "RandomAccessFile::ReadCharArray: Read failed, errno: %1."};
    static constexpr Entry SnfNegativeLengthValue{163, "RandomAccessFile::ReadCharArray: read failed, errno: %1."};
    // Store-and-forward: output requests.
    static constexpr Entry SnfStreamClosed{164, "%1: Stream is already closed."};
    // Takes the caller's name, which is printed before the colon.
    static constexpr Entry SnfWriteAlreadyCalled{165, "%1: Invalid state. Write() already called."};
    // Store-and-forward: request and target stores.
    static constexpr Entry SnfIllegalState{168, "Illegal state detected in %1."};
    // Takes no parameters; the limit itself is not part of the text.
    static constexpr Entry SnfBufferLimitReached{169, "SnfStore::CheckBufferLimitSize(): Maximum buffer size reached"};
    // Takes the path of the temporary file.
    static constexpr Entry SnfTempFileFailed{171, "The temporary file '%1' could not be created by Store and Forward."};
    // Messaging: replies.
    static constexpr Entry MsgOneReplyOnly{172, "IncomingMsg: Only one reply per request can be sent."};
    // HTTP client: URI resolvers.
    static constexpr Entry ResolverMethodMissing{
        173, "The method '%1' in the library '%2' does not exist and cannot be used."};
    // Takes the library's name. The entry below takes the same kind of value.
    static constexpr Entry ResolverLibraryMissing{174, "The library '%1' for resolving host names cannot be loaded."};
    static constexpr Entry ResolverLibraryNotLoaded{175, "Library '%1' for resolving host names could not be loaded."};
    // Messaging: replies.
    static constexpr Entry MsgStatusAfterHead{176,
                                              "Setting the return status is not allowed after flushing the headers."};
    // Takes the expected target ID, quoted.
    static constexpr Entry MsgTargetIdMismatch{177, "The target ID differs from the expected ID '%1'."};
    // Takes the exception text, quoted.
    static constexpr Entry AcceptFailed{384, "Accepting a new socket failed due to the exception: '%1'."};
    // Takes the largest body length allowed.
    static constexpr Entry RequestBodyTooLong{
        390, "The HTTP input request body exceeds the maximum expected length of characters: %1"};
    // Reverse channels: the proxy channel file.
    static constexpr Entry RcChannelFileUnreadable{392, "RC Proxy failed to read the configuration from file %1.\n"};
    static constexpr Entry RcChannelFileCorrupted{
        393, "Error reading the RC configuration from file. Configuration data might be corrupted.\n"};
    // Takes the parameter's name and then the details of the problem.
    static constexpr Entry InvalidServerEntry{
        421,
        "An invalid server entry has been detected in the parameter  %1. Check the following details for "
        "further information on how to correct the problem: %2"};
    // HTTP client: failures after the connection was given up.
    static constexpr Entry CaughtConnectionRefused{
        422, "HttpOutputRequestImpl::ReceiveResponse() caught KaPaxNet::ConnectionRefusedException_t. %1"};
    // Like the caught-exception entries around it, it takes the caught exception's text after the
    // fixed part.
    static constexpr Entry CaughtAuthorization{
        423, "HttpOutputRequestImpl::ReceiveResponse() caught AuthorizationException. %1"};
    static constexpr Entry CaughtServiceUnknown{
        424, "HttpOutputRequestImpl::ReceiveResponse() caught ServiceUnknownException. %1"};
    static constexpr Entry CaughtIOException{
        425, "HttpOutputRequestImpl::ReceiveResponse() caught KaPaxNet::IOException_t. %1"};
    static constexpr Entry InterimHttpException{426,
                                                "HttpOutputRequestImpl::WaitForPreResponse() caught HttpException. %1"};
    static constexpr Entry InterimIOException{
        427, "HttpOutputRequestImpl::WaitForPreResponse() caught KaPaxIo::IOException_t. %1"};
    // Takes the exception text, quoted at the end of the sentence.
    static constexpr Entry InterimException{
        428,
        "HttpOutputRequestImpl::WaitForPreResponse() caught KaPaxIo::Exception_t. An exception occured which has "
        "prevented the receipt of an HTTP response from the peer application: '%1'."};
    // Ends with a colon and has no placeholder.
    static constexpr Entry InterimUnknown{
        429,
        "HttpOutputRequestImpl::WaitForPreResponse() caught unknown exception. An exception occured which has "
        "prevented the receipt of an HTTP response from the peer application:"};
    // HTTP client: refusals of redirects, authentication and server location.
    static constexpr Entry BrokerRefusedInterim{
        430,
        "HttpOutputRequestImpl::ProcessRedirection(): HttpStatus::ServiceUnavailable case : caught "
        "KaPaxNet::ConnectionRefusedException_t exception. throwing "
        "(ConnectionRefusedExceptionAfterConnectionShutdownAndDelete). "
        "There is no server process active for address: '%1'."};
    // Takes the address.
    static constexpr Entry NoServerRegisteredInterim{
        431,
        "HttpOutputRequestImpl::ProcessRedirection() HttpStatus::NotFound : caught ServiceUnknownException. There is "
        "no server process registered for address: %1."};
    // Takes two status values, the second in parentheses, as RequestForbidden does.
    static constexpr Entry ForbiddenInterim{
        432,
        "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::Forbidden. The HTTP request was denied by the "
        "server. The HTTP status returned by the server is: %1 (%2)"};
    static constexpr Entry WwwAuthTrialsUsedUp{
        433,
        "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::Unauthorized. The maximum number of attempts "
        "to authenicate with the HTTP server has been reached. Check that the HTTP credentials username and password "
        "have been set and are correct."};
    static constexpr Entry WwwAuthNoCredentials{
        434,
        "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::Unauthorized. The server requires HTTP "
        "authentication and no credentials for HTTP authentication were specified."};
    static constexpr Entry WwwAuthSchemeMismatch{
        435,
        "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::Unauthorized. HTTP authentication type "
        "('Basic'/'Digest') does not match the server's requirement. Check that the correct HTTP credentials have "
        "been specified."};
    static constexpr Entry RedirectsUsedUp{
        436,
        "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::SeeOther | TempRedirect | Found | "
        "MovedPermanently ,  The maximum number of HTTP redirections has been reached before the HTTP request could "
        "be fulfilled."};
    // Takes no parameters.
    static constexpr Entry RedirectToSelf{
        437,
        "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::SeeOther | TempRedirect | Found | "
        "MovedPermanently ,  Redirection to the same URI is not possible."};
    // A 305 is handed to the caller, never followed (a server does not choose the client's proxy), so no
    // refusal of it is thrown; its two texts stay numbered for translations and readers of old logs.
    static constexpr Entry UseProxyRedirectsUsedUp{
        438,
        "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::UseProxy,  The HTTP request cannot be "
        "redirected because the maximum number of redirections has been reached."};
    static constexpr Entry UseProxyNotRedirected{439,
                                                 "HttpOutputRequestImpl::ProcessRedirection() case "
                                                 "HttpStatus::UseProxy,  The HTTP request cannot be redirected"};
    // Takes the same two status values as RequestForbidden.
    static constexpr Entry RequestDenied{
        440,
        "HttpOutputRequestImpl::RequestDenied(). The HTTP request was denied by the server. The HTTP status "
        "returned by the server is: %1 (%2)"};
    // Broker port table: the ports file.
    static constexpr Entry PortsFileCorrupt{
        441, "Error reading the CB Ports configuration from file. Configuration data might be corrupted.\n"};
    // Takes the path of the missing file.
    static constexpr Entry PortsFileMissing{442,
                                            "Configuration file %1 for the namespace nuv.cb.ports does not exist.\n"};
    // Takes the path of the file that could not be read.
    static constexpr Entry PortsFileUnreadable{443, "Ports failed to read the configuration from file %1.\n"};
    // Takes the caller's name, which is printed before the colon.
    static constexpr Entry HeaderNameRefused{
        910, "%1: an HTTP header field name must be a non-empty token; the header field was refused."};
    // Takes the caller's name and then the header field name, which is quoted.
    static constexpr Entry HeaderValueRefused{
        911,
        "%1: the value of the HTTP header field '%2' contains a control character; the header field was "
        "refused."};
    // Configuration migration: input it refuses.
    static constexpr Entry MigrateLineSkipped{
        912, "Migration skips line %1 of the file %2: the configuration store does not accept its setting.\n"};
    // Takes the path of the file that is not a regular file.
    static constexpr Entry MigrateNotRegularFile{913, "The file %1 is not a regular file and cannot be migrated."};
    // Takes the byte limit, then the file that went past it. For example, 1048576 and "a.cfg" read
    // "at most 1048576 bytes in all; the file a.cfg goes beyond".
    static constexpr Entry MigrateTooMuchInput{
        914, "Migration reads at most %1 bytes in all; the file %2 goes beyond this limit."};
    // Takes the file path and then the reason it cannot be opened.
    static constexpr Entry MigrateCannotOpen{915, "The file %1 cannot be opened: %2"};
    // HTTP client: responses refused.
    static constexpr Entry ResponseLengthConflict{
        921,
        "The HTTP response from %1 is refused: it carries both Content-Length and Transfer-Encoding, or two "
        "different values of %2."};
    // Takes the peer, then the Content-Length value exactly as received.
    static constexpr Entry ResponseLengthInvalid{
        922, "The HTTP response from %1 is refused: its Content-Length '%2' is not a decimal number of bytes."};
    // Takes the peer and the Transfer-Encoding value.
    static constexpr Entry ResponseCodingUnsupported{
        923, "The HTTP response from %1 is refused: its Transfer-Encoding '%2' is not supported."};
    // Takes the peer and the status line, quoted.
    static constexpr Entry ResponseStatusInvalid{
        924,
        "The HTTP response from %1 is refused: its status line '%2' has no three-digit status code of 100 or "
        "above."};
    // HTTP server: requests it refuses as ambiguous or unsafe (answered 400, connection closed).
    static constexpr Entry RequestFramingRefused{
        940,
        "The HTTP input request was refused because its message framing is ambiguous (header field '%1'). The "
        "connection is closed."};
    // Takes the path from the request.
    static constexpr Entry RequestPathRefused{
        941,
        "The HTTP input request was refused because its path '%1' leads above the root. The connection is closed."};
    // Takes the Expect value that was not understood.
    static constexpr Entry ExpectationRefused{
        942,
        "The HTTP input request was answered 417 because its expectation '%1' is not understood. The connection is "
        "closed."};
    static constexpr Entry ClientClosesAfterReply{
        943,
        "SendResponse(): The HTTP client asked to close the connection after the reply, or still holds back the "
        "body it announced. The socket is closed."};
    // HTTP server: request bodies it refuses after their head (the connection is closed).
    static constexpr Entry RequestBodyUndecodable{
        946, "The HTTP input request was refused because its body cannot be decoded (%1). The connection is closed."};
    // Takes the byte budget for request bodies held in memory.
    static constexpr Entry MemoryBodiesOverBudget{
        947,
        "The HTTP input request was answered 503 because its body would take the request bodies held in memory "
        "past %1 bytes. The connection is closed."};
    // Takes the largest number of bytes a memory-based response body may hold.
    static constexpr Entry MemoryResponseTooLarge{
        948, "Write(): A memory-based HTTP response body may hold at most %1 bytes."};
    // Dispatcher: a read on a socket set's thread that would wait for the client (never logged; the
    // request resumes when more bytes arrive).
    static constexpr Entry ReadWouldWait{
        950, "The read stopped at the bytes the client has sent so far; it goes on when more arrive."};
    // HTTP client: answers and targets it refuses, and the causes it adds to a failure.
    static constexpr Entry UnaskedSwitchingProtocols{
        951,
        "The HTTP response from %1 is refused: it switches protocols (101) although the request asked for no "
        "upgrade."};
    // Takes the peer and the limit on interim answers.
    static constexpr Entry TooManyInterimAnswers{
        952, "The HTTP response from %1 is refused: more than %2 interim (1xx) answers came before the final one."};
    // Takes three values: the peer, the time-out in milliseconds, and the number of interim
    // answers received.
    static constexpr Entry FinalStatusTimedOut{
        953,
        "No final HTTP response came from %1 within the response time-out of %2 ms; %3 interim (1xx) answers "
        "came before it."};
    // Takes the bytes missing, then the bytes announced. For example, 40 and 100 mean 60 bytes
    // arrived before the peer closed.
    static constexpr Entry BodyCutShort{
        954, "The body ended with %1 of its announced %2 bytes missing: the peer closed the connection."};
    // Takes the request URI, quoted.
    static constexpr Entry RequestUriWithoutHost{
        955, "The request URI '%1' names no host: a request needs an absolute http or https URI with a host."};
    // Takes the proxy.
    static constexpr Entry ProxyTlsFailed{
        956, "The TLS session with the proxy %1 could not be set up (SECURE_PROXY_COMM is on)."};
    // Server connection: the peer left before its first bytes told SSL from plain HTTP (never
    // logged: no client was refused).
    static constexpr Entry EndedBeforeProtocolKnown{
        960, "The connection from host %1 ended before its first bytes told SSL from plain HTTP."};
    // Dispatcher: a connection outlived its deadline: a request head (or the set-up before it) the
    // head time limit, a kept-alive or half-read request the request time-out (traced only).
    static constexpr Entry ConnectionDeadlinePassed{
        961,
        "The client at host %1 did not send what its connection waited for within %2 ms. The connection is closed."};
    // Server connection: a write the client took nothing of within the write time-out, and a write
    // that would wait after its server was removed.
    static constexpr Entry ClientTookNothing{
        962, "The client at host %1 took no bytes of the answer within %2 ms. The connection is closed."};
    // Takes no parameters, unlike the entry above, which takes the host and the time-out.
    static constexpr Entry ServerConnectionStopped{
        963, "The connection's server was removed: the write would wait for the client. The connection is closed."};
    // HTTP server: request heads refused before they are read whole (answered 400, connection closed).
    static constexpr Entry RequestLineControlRefused{
        970,
        "The HTTP input request was refused because its request line holds the control character %1. The "
        "connection is closed."};
    // Takes no parameters; the Host value that was refused does not appear in the text.
    static constexpr Entry RequestHostRefused{
        971,
        "The HTTP input request was refused because its Host field is not a host name, an IPv4 address or a "
        "bracketed IPv6 address with an optional decimal port. The connection is closed."};
    // HTTP server: TLS settings looked at when the server starts listening.
    static constexpr Entry TlsFileUnusable{
        972, "The server's TLS setting %1 names the file '%2', which cannot be used: %3. TLS clients are refused."};
    // Takes the key file's path and its mode.
    static constexpr Entry TlsKeyReadableByOthers{
        973,
        "The server's private key file '%1' can be read by users other than its owner (mode %2); only the owner "
        "should be able to read it."};
    // SOAP parser: a document whose element tree would outgrow its memory bound.
    static constexpr Entry SoapTreeTooLarge{
        980, "SOAPParser::StartElement() The document is refused: its elements would take more than %1 bytes."};
    // Store-and-forward: a request read at start with no target left to deliver to.
    static constexpr Entry SnfFinishedAtStart{
        982, "SnfStore::FillQueues(): Request %1 has no target left to deliver to; it was finished at start."};

    // RPC: a charset nobody can read, and calls that cannot be sent.
    static constexpr Entry RpcRequestCharset{
        986, "RpcServerCall() The HTTP request Content-Type names the charset '%1', which is not supported."};
    static constexpr Entry RpcCallInvokedTwice{
        987, "RpcCall::Invoke() The call has been invoked already: a call carries one exchange."};
    // Takes no parameters.
    static constexpr Entry RpcCallNoMethod{
        988, "RpcCall::Invoke() The call has neither a method element nor a SOAPAction that names the method."};

    // Messaging: a reply status that cannot stand as the final answer of an exchange.
    static constexpr Entry MsgStatusNotFinal{
        983, "OutgoingReply::SetStatus(): The status '%1' is not the three-digit code of a final answer (200 to 599)."};

    // File-transfer server: no permission callback over the product's data directory.
    static constexpr Entry FxServerNoHandlerDefaultBase{
        984,
        "FxServer: FX_BASE_DIRECTORY is not configured, so the server serves the product's data directory %1; "
        "without a notify handler (FxServer::SetNotifyHandler) every download and upload is refused."};
    // File-transfer server: an upload that failed on the server's side (not the client's).
    static constexpr Entry FxUploadFailed{985, "FxServer: The upload to %1 failed: %2"};

    // Reverse channels: the turn-around and the keys of an "RCCOMM".
    static constexpr Entry RcTurnAroundDiffers{
        989,
        "The reverse channel's turn-around is refused: byte %1 differs from \"HTTP/1.1 200 OK\" with "
        "\"Content-Length: 0\" and nothing else."};
    // Takes the number of bytes read. For example, 20 means 18 of the 38 bytes the text names were
    // still missing.
    static constexpr Entry RcTurnAroundEnded{
        990, "The reverse channel ended after %1 bytes of its turn-around, before the 38 bytes were read."};
    // Takes three values: the server key, the ID it is bound to, and the ID in the node's
    // certificate.
    static constexpr Entry RcServerKeyBound{
        991,
        "The reverse channel for the server key %1 is refused: the key is bound to the ID '%2', and the node's "
        "certificate carries '%3'."};
    // Takes the name of the field that failed and the byte limit.
    static constexpr Entry RcKeyInvalid{
        992,
        "The reverse channel is refused: its %1 is empty, longer than %2 bytes, holds control bytes or names no "
        "port."};

    // HTTP: a file whose bytes a chunked body passes down ended inside a chunk already announced.
    static constexpr Entry ChunkFileEnded{
        993, "%1: The file ended inside a chunk whose size was already sent; the body cannot be completed."};

    // Broker client: the registration file.
    static constexpr Entry RegistrationFileFailed{995, "The broker registration file %1 cannot be written: %2"};

    // Server: a reason phrase that cannot stand in a status line.
    static constexpr Entry ReasonPhraseRefused{
        996, "SetReasonPhrase(): A reason phrase may not hold control characters other than a tab."};

    // Store-and-forward: a data file whose bytes did not reach the file or the disk.
    static constexpr Entry SnfFlushFailed{997, "%1: The snf data file %2 could not be written to the disk: errno: %3."};
    // Store-and-forward: the buffer directory of another process, and data files that cannot be used.
    static constexpr Entry SnfBufferDirInUse{
        998, "The store-and-forward buffer directory %1 is in use by another process; it cannot be opened here."};
    // Takes the file path and the reason it cannot be used.
    static constexpr Entry SnfDataFileUnusable{999, "The store-and-forward data file %1 cannot be used: %2"};
    // HTTP server: an HTTP/1.1 request that names no host (answered 400, connection closed).
    static constexpr Entry RequestWithoutHost{
        1000, "The HTTP/1.1 input request was refused because it has no Host field. The connection is closed."};

    // Dispatcher: the process-wide bounds on the threads that handler calls may hold. Written once
    // when a bound is met or a thread cannot be started, again only after the pressure has gone.
    static constexpr Entry HeldCallThreadsAtBound{
        1010,
        "The handler calls that hold their threads have taken the %1 threads allowed them in addition to the "
        "socket sets' own (MAX_HELD_CALL_THREADS); while they hold them, a request body that would take a set's "
        "last free thread is answered 503."};
    // Takes the limit on connection threads.
    static constexpr Entry ConnectionThreadsAtBound{
        1011,
        "The pipelining connections hold the %1 threads allowed them (MAX_CONNECTION_THREADS); a new connection "
        "takes the place of the one that has waited longest, or is answered 503."};
    // Takes one value, shown in parentheses.
    static constexpr Entry DispatcherThreadNotStarted{
        1012, "No thread can be started for the dispatcher (%1): the threads that exist go on serving."};
    // Store-and-forward: copies of damaged data files, and body names that are taken.
    static constexpr Entry SnfDamagedCopyRemoved{
        1050,
        "The copy %1 of a damaged store-and-forward data file was removed: at most %2 copies are kept beside %3."};
    // Takes the path that was left over and errno.
    static constexpr Entry SnfLeftoverNotRemoved{
        1051, "The store-and-forward buffer was cleared, but %1 could not be removed: errno: %2."};
    // Takes the number of IDs tried and the buffer directory.
    static constexpr Entry SnfBodyNamesTaken{
        1052,
        "No request ID could be given out: the body files of the next %1 IDs already exist in the buffer directory "
        "%2 (they are kept, never replaced)."};
    // File-transfer server: what a server that ended left in the temporary directory.
    static constexpr Entry FxLeftoversRemoved{
        1060,
        "FxServer: %1 temporary upload files (%2 bytes) left by file-transfer servers that ended were removed "
        "from %3."};
    // Takes the path of the file kept aside.
    static constexpr Entry FxAsideFileKept{
        1061,
        "FxServer: %1 holds the former content of a file that was being appended to when its file-transfer server "
        "ended, followed by part of the appended bytes; it is kept for the operator to put back."};
    // File-transfer server: an upload refused for its name (403).
    static constexpr Entry FxUploadRefused{1062, "FxServer: The upload to %1 is refused: %2"};
    // File-transfer server: an append's target that a server which ended left aside, at start.
    static constexpr Entry FxAsidePutBack{
        1063,
        "FxServer: %1 was being appended to when its file-transfer server ended; it was put back under its name "
        "from %2 with its former %3 bytes (the part of the append that had arrived was dropped)."};
    // Takes four values: the aside file, the count of its former bytes, the original file, and why
    // it cannot be put back.
    static constexpr Entry FxAsideNotPutBack{
        1064,
        "FxServer: %1 holds the former content (its first %2 bytes) of %3, which was being appended to when its "
        "file-transfer server ended, followed by part of the appended bytes; it cannot be put back (%4) and is kept "
        "for the operator."};
    // File-transfer server: a running append whose target could not go back under its name.
    static constexpr Entry FxAppendNotPutBack{
        1140,
        "FxServer: The append to %1 did not take place, and the file could not be put back under its name (%2): it "
        "is kept in %3 with its record (its former %4 bytes first), for the next start of the file-transfer server "
        "to put back."};
    // HTTP client: a status line too long to be one.
    static constexpr Entry ResponseStatusTooLong{
        1080, "The HTTP response from %1 is refused: its status line is longer than %2 bytes."};
    // RPC server: an argument that is no simple value.
    static constexpr Entry RpcArgumentNotScalar{
        1081, "The argument '%1' (number %2) of the method '%3' is not a simple value: %4."};
    // File-transfer clients: the local file of a download.
    static constexpr Entry FxLocalFileReplaced{
        1150,
        "The local file %1 was replaced by another file or a link while the download was under way; nothing was "
        "written to what is there now."};
    // Takes the local path and the reason it cannot be opened.
    static constexpr Entry FxLocalFileNotWritable{1151, "The local file %1 cannot be opened for writing: %2"};
    // Takes the target name and the reason it could not be put in place.
    static constexpr Entry FxLocalFileNotPlaced{
        1152, "The downloaded file cannot be put in place as %1: %2; the file of that name is left as it was."};
    // File-transfer server: the directory of its own for work files in a temporary directory that
    // other users may write.
    static constexpr Entry FxWorkDirNotOwn{
        1210,
        "FxServer: The temporary directory %1 may be written by other users, so the file-transfer server keeps "
        "its work files in a directory of its own there, %2; what has that name is not such a directory (%3), "
        "and the server does not start. Remove it, or name a temporary directory that only the server's user "
        "may write."};
    // Store-and-forward: why a directory could not be made, in the system's words.
    static constexpr Entry SnfDirectorySystemError{1180, "%1: %2 (errno %3)."};
    // Dispatcher: a server asked for reverse channels that its bind address excludes.
    static constexpr Entry RcServerOnLoopback{
        1181,
        "The server on port %1 opens no reverse administration channels although ENABLE_REVERSE_ADMIN_CHANNELS is "
        "set: it is bound to %2, and a server bound to the loopback address hosts none. Bind it to another "
        "address."};
    // HTTP client: a server that neither takes the request body nor answers.
    static constexpr Entry BodyTookNothing{
        1100, "The server %1 took no bytes of the request body for %2 ms and sent no answer."};

    // Store-and-forward at start: body files kept because no request read names them, a request
    // found finished whose body is kept, and a body path that leads out of the buffer directory.
    static constexpr Entry SnfBodiesKept{
        1040,
        "The store-and-forward buffer %1 holds %2 body files that no request read at start names (%3); "
        "they are kept: a request whose record could not be read may name them."};
    // Takes the request and the path of its body file.
    static constexpr Entry SnfFinishedKept{
        1041,
        "SnfStore: Request %1 has no target left to deliver to although its record was not ended; it is kept, "
        "with its body file %2, until it is deleted (a changed state byte looks the same)."};
    // Takes the path of the body file.
    static constexpr Entry SnfBodyPathRefused{
        1042,
        "The store-and-forward body file %1 is not a file of the store's own shape beneath its buffer "
        "directory; it is neither opened nor removed."};
    // Takes the path, errno and the error's text.
    static constexpr Entry SnfBodyOpenFailed{1043,
                                             "The store-and-forward body file %1 cannot be opened: errno: %2 (%3)."};
    // Takes five values: the path, the target, errno, the error's text, and a further cause at the
    // end.
    static constexpr Entry SnfBodyUnreadable{
        1044, "The store-and-forward body file %1 cannot be opened for its delivery to %2: errno: %3 (%4); %5"};
    // Takes the path, the target and the reason for the refusal.
    static constexpr Entry SnfBodyRefused{
        1160,
        "The store-and-forward body file %1 is refused for its delivery to %2: %3; the request ends for this target."};

    // Reverse channels: one peer's share of the proxy's pool.
    static constexpr Entry RcPeerChannelsFull{
        1020,
        "The reverse channel for the server key %1 is refused: the peer %2 holds %3 keys and channels in the pool "
        "already (RC_MAX_CHANNELS_PER_PEER)."};

    // SOAP parser: a document whose element tree finds no room in the memory the process holds
    // for bodies and documents.
    static constexpr Entry SoapTreeOverBudget{
        1170,
        "SOAPParser::Parse() The document is refused for now: its elements would take the memory the process "
        "holds for bodies and documents past %1 bytes (MEMORY_BODY_BUDGET_MB)."};
    // SOAP parser: a document that would take more than that whole memory on its own.
    static constexpr Entry SoapTreeOverWholeBudget{
        1171,
        "SOAPParser::Parse() The document is refused: reading it would take more than the %1 bytes the process "
        "holds for bodies and documents (MEMORY_BODY_BUDGET_MB) on its own."};
    // HTTP client: bodies kept in memory past their bound, the causes of a chunked body that
    // broke off, and Digest challenges it cannot answer.
    static constexpr Entry MemoryBodyAnnouncedTooLarge{
        1110,
        "The HTTP response from %1 is refused: its Content-Length of %2 bytes is larger than the %3 bytes a "
        "response body kept in memory may hold."};
    // Takes the peer and the byte bound. The entry above covers the case where the announced
    // Content-Length is already too large.
    static constexpr Entry MemoryBodyTooLarge{
        1111,
        "The HTTP response from %1 is refused: its body goes on past the %2 bytes a response body kept in memory "
        "may hold."};
    // Takes no parameters; the bound of 2^31 is written into the text.
    static constexpr Entry ChunkSizeLineMalformed{
        1112,
        "The chunked body holds a malformed chunk-size line or trailer line (a size that is no hexadecimal "
        "number below 2^31, or a stray byte)."};
    static constexpr Entry ChunkedEndInSizeLine{
        1113, "The chunked body ended inside a chunk-size line or its trailer: the peer closed the connection."};
    // Takes the limit on the line's length in bytes.
    static constexpr Entry ChunkLineTooLong{
        1114, "A chunk-size line or the trailer of the chunked body is longer than %1 bytes."};
    // Takes the server that sent the challenge and the algorithm it named.
    static constexpr Entry DigestAlgorithmUnsupported{
        1115,
        "The HTTP authentication challenge of %1 asks for Digest with the algorithm '%2', which this client does "
        "not answer (it answers MD5 only). Use Basic or an MD5 challenge on that server."};
    // The platform's failures to reach a peer, under numbers of their own (the texts are the platform's).
    static constexpr Entry ConnectFailed{1260, "Cannot connect to %1: %2"};
    // Takes the peer and the platform's error text.
    static constexpr Entry ConnectNoLocalAddress{1261, "Cannot connect to %1 from the local address: %2"};
    // Takes the peer and the time-out in milliseconds.
    static constexpr Entry ConnectTimedOut{1262, "Connect to %1 timed out after %2 ms"};
    // Takes the local address and the platform's error text.
    static constexpr Entry ConnectBindFailed{1263, "Cannot bind to local address %1: %2"};
    // Takes the host and the error text; the host is quoted.
    static constexpr Entry UnknownHost{1264, "Unknown host '%1': %2"};
    static constexpr Entry UnknownEmptyHost{1265, "Unknown host: empty host name"};

    // Append the parameters with operator<<.
    static KaPaxMsg::CreateMessage_t Message(const Entry& e) {
        // Each builder passes the shared catalog, the entry's number and its default text. Values
        // streamed in afterwards fill %1, %2 and so on in order.
        return KaPaxMsg::CreateMessage_t(Catalog::GetCatalog(), e.number, e.text);
    }
    static KaPaxMsg::CreateInfo_t Info(const Entry& e) {
        return KaPaxMsg::CreateInfo_t(Catalog::GetCatalog(), e.number, e.text);
    }
    static KaPaxMsg::CreateWarn_t Warn(const Entry& e) {
        // Takes the same arguments as Message; only the builder type returned differs. The
        // LLBServer constructor uses this one.
        return KaPaxMsg::CreateWarn_t(Catalog::GetCatalog(), e.number, e.text);
    }
    static KaPaxMsg::CreateError_t Error(const Entry& e) {
        return KaPaxMsg::CreateError_t(Catalog::GetCatalog(), e.number, e.text);
    }

    // Traces the throw on the component's trace object, then throws Ex built from `message`.
    // Call it through NUV_THROW, which writes the class name once.
    template <class Ex>
    [[noreturn]] static void Throw(ExceptionTracer::E component, const char* exceptionName,
                                   const KaPaxMsg::Message_t& message, const char* file, int line) {
        // Traced first because the throw ends the function. TraceThrow catches everything it
        // raises, so tracing cannot replace Ex.
        ExceptionTracer::TraceThrow(component, exceptionName, message, file, line);
        throw Ex(message);
    }
    // The same for a failure with its causes: the first message says what failed, the next ones why.
    template <class Ex>
    [[noreturn]] static void Throw(ExceptionTracer::E component, const char* exceptionName,
                                   const KaPaxMsg::MessageList_t& messages, const char* file, int line) {
        // The list is flattened into one error-severity message for the trace line, while Ex below
        // receives the whole list.
        ExceptionTracer::TraceThrow(component, exceptionName,
                                    KaPaxMsg::Message_t(messages.Format().c_str(), KaPaxMsg::Severity_t::Error), file,
                                    line);
        throw Ex(messages);
    }
};

}  // namespace KaNuvCore

// Traces and throws in one statement. The class is written once and its traced name is that spelling:
//   NUV_THROW(KaPaxIo::IOException_t, Http, Messages::Error(Messages::AlreadyClosed) << "ChunkedInputStream");
// `component` names a KaNuvCore::ExceptionTracer::E value; the rest is the catalog message.
#define NUV_THROW(ExceptionClass, component, ...)                                                          \
    ::KaNuvCore::Messages::Throw<ExceptionClass>(::KaNuvCore::ExceptionTracer::component, #ExceptionClass, \
                                                 (__VA_ARGS__), __FILE__, __LINE__)
