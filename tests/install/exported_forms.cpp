// The published forms of the exported operations, held against the installed headers: every operation of
// the store-and-forward, reverse-channel, file-transfer and broker-client classes, and of the client
// connection, its pool and the request head, with the parameter list and the result an application
// writes for it. Built with no -std option, so the language level is the one the package carries.
//
// Each check names one operation. MEMBER takes the address of the member with exactly that parameter
// list and result (const or not, as the form leaves it open); CONST_MEMBER asks for a const member;
// STATIC and FREE do the same for static members and functions. Where a default argument or an added
// overload carries more than the published form, CALL makes the call in that form (arguments of the
// listed types) and checks its result; CALL_ANY where the form gives no result type. CONSTRUCT checks
// a constructor. A form that is gone fails the build here, naming the operation.
//
// The virtual slots through which the dispatcher, the messenger and the stream handles call the
// reverse-channel server handler, the relay handler, the file-transfer engine and the buffered request
// are held by SLOT: a class derived from the one checked overrides each slot, with its parameter list,
// qualifier and result, so a slot that is gone, is no longer virtual or left its form fails the build.
// The relay handler's five report texts (GetKeyText, GetHostText, GetPortText, GetOtherHostText,
// GetOtherPortText) are members of its own; the slots that carry them into the dispatcher's report are
// its base's GetClientAppName, GetPeerName, GetPeerPort, GetLocalAddress and GetLocalPort. The buffered
// request's Skip is the platform stream's own, which counts in long long: a call with an int converts.
// A call of the store's FillQueues with a null literal (0, NULL, nullptr) compiles beside its
// forms over the delivery queues, over any sink of delivery orders and over nullptr; the files are read and
// no order is made.
//
// Types of the published forms and the ones they are written with here: a 64-bit unsigned count is
// uint64_t, RandomAccessFile's 64-bit integer is long long; a result declared "const int" is int (the
// qualifier of a scalar result is not part of the function's type); the threads' Run and Done take the
// platform's Runnable_i arguments; the client engine's proxy credentials provider is a pointer to a
// const HttpClientCredentials, as the engine holds and installs its providers.
//
// Left out: NUVReverseChannelHandler::CreateTargetUri in its published form (a list and the caller's
// array of URIs), which wrote past an array shorter than the list; the installed form takes the array's
// capacity too and answers the number of pieces.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <utility>
#include "KaNuvCb/CBOptions.h"
#include "KaNuvCb/CBPort.h"
#include "KaNuvCb/CBProcessStatus.h"
#include "KaNuvCb/CBRegHandler.h"
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCb/LLBClient.h"
#include "KaNuvCb/LLBServer.h"
#include "KaNuvFx/FxClient.h"
#include "KaNuvFx/FxClientImpl.h"
#include "KaNuvFx/FxHandler.h"
#include "KaNuvFx/FxServer.h"
#include "KaNuvFx/FxServerImpl.h"
#include "KaNuvFx/FxServerOptions.h"
#include "KaNuvFx/FxStatus.h"
#include "KaNuvFx/HttpFxClient.h"
#include "KaNuvFx/HttpFxClientImpl.h"
#include "KaNuvFx/HttpFxServer.h"
#include "KaNuvFx/HttpFxStatus.h"
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpClientConnection.h"
#include "KaNuvHttp/HttpClientImpl.h"
#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpOutputRequestImpl.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaNuvRc/RACEstablisher.h"
#include "KaNuvRc/RACEstablisherEx.h"
#include "KaNuvRc/RACEstablisherFactory.h"
#include "KaNuvRc/RACEstablisherThread.h"
#include "KaNuvRc/RCPort.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaNuvRc/RCProxyList.h"
#include "KaNuvRc/RCProxyObject.h"
#include "KaNuvRc/RCProxyStatus.h"
#include "KaNuvRc/RcHandler.h"
#include "KaNuvRc/ReverseChannelNotifier.h"
#include "KaNuvRc/SequentialRACEstablisher.h"
#include "KaNuvSnf/BufferLimitReachedException.h"
#include "KaNuvSnf/CharArrayList.h"
#include "KaNuvSnf/CorruptRequestException.h"
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include "KaNuvSnf/DeliveryQueueMember.h"
#include "KaNuvSnf/DeliveryScheduler.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/HttpForwarder.h"
#include "KaNuvSnf/IDeliver.h"
#include "KaNuvSnf/IForward.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/InvalidKeyException.h"
#include "KaNuvSnf/InvalidRequestIDException.h"
#include "KaNuvSnf/KeyList.h"
#include "KaNuvSnf/KeyListImpl.h"
#include "KaNuvSnf/QueueWorker.h"
#include "KaNuvSnf/RandomAccessFile.h"
#include "KaNuvSnf/RandomAccessFileImpl.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/RequestStatusImpl.h"
#include "KaNuvSnf/SnfBufferedRequest.h"
#include "KaNuvSnf/SnfBufferedRequestImpl.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaNuvSnf/SnfException.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaNuvSnf/SnfOutputRequestImpl.h"
#include "KaNuvSnf/SnfQueueItems.h"
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaNuvSnf/StringList.h"
#include "KaNuvSnf/TargetStatusInfo.h"
#include "KaNuvSnf/UIntList.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/Connection_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxMsg/Message_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaPaxThread/Mutex_t.h"
#include "KaPaxThread/Thread_t.h"

// clang-format off
#define FORM_JOIN2(a, b) a##b
// The outer level expands its arguments before handing them on, so FORM_JOIN2 pastes form_ to a
// number and not to the spelling of whatever macro produced it; with FORM_JOIN2 alone, ## would
// paste the unexpanded tokens.
#define FORM_JOIN(a, b) FORM_JOIN2(a, b)
// FORM_NAME(17) becomes form_17. __COUNTER__ runs over the whole translation unit, so these names
// stay distinct across the nested namespaces below, and no concept or variable is declared twice.
#define FORM_NAME(ID) FORM_JOIN(form_, ID)

// Every check takes one number of __COUNTER__: its name, and the count of operations covered.
#define FORM_COUNTED static_assert(__COUNTER__ >= 0)

// __COUNTER__ is expanded here, once, and its number is handed to FORM_MEMBER, which uses it both
// to name the concept and to test it. Expanding the counter at each of those two places would give
// two different numbers, and the static_assert would name a concept that was never declared.
#define MEMBER(CLASS, RESULT, NAME, PARAMS) FORM_MEMBER(__COUNTER__, CLASS, RESULT, NAME, PARAMS)
// A static_cast to a pointer-to-member type picks, among the overloads of NAME, the one whose type
// is exactly RESULT(C::*)PARAMS, so Write(short) is not found through Write(int). Because the test
// sits in a concept over C, a missing or mismatched form makes the concept false instead of
// causing an error inside the cast, and the static_assert then reports the message, e.g.
// "SnfStore::Cancel(unsigned int) answering bool".
#define FORM_MEMBER(ID, CLASS, RESULT, NAME, PARAMS)                                        \
    template <class C>                                                                      \
    concept FORM_NAME(ID) = requires { static_cast<RESULT(C::*) PARAMS>(&C::NAME); } ||     \
                            requires { static_cast<RESULT(C::*) PARAMS const>(&C::NAME); }; \
    static_assert(FORM_NAME(ID)<CLASS>, #CLASS "::" #NAME #PARAMS " answering " #RESULT)

// Only the const alternative is tried, so a member that exists with this list and result but is
// not const fails here, while MEMBER would accept it.
#define CONST_MEMBER(CLASS, RESULT, NAME, PARAMS) FORM_CONST_MEMBER(__COUNTER__, CLASS, RESULT, NAME, PARAMS)
#define FORM_CONST_MEMBER(ID, CLASS, RESULT, NAME, PARAMS)                                  \
    template <class C>                                                                      \
    concept FORM_NAME(ID) = requires { static_cast<RESULT(C::*) PARAMS const>(&C::NAME); }; \
    static_assert(FORM_NAME(ID)<CLASS>, #CLASS "::" #NAME #PARAMS " const answering " #RESULT)

// The target is a plain function pointer, so &C::NAME must name a static member. A non-static one
// yields a pointer to member, and no static_cast turns that into RESULT(*)PARAMS.
#define STATIC(CLASS, RESULT, NAME, PARAMS) FORM_STATIC(__COUNTER__, CLASS, RESULT, NAME, PARAMS)
#define FORM_STATIC(ID, CLASS, RESULT, NAME, PARAMS)                               \
    template <class C>                                                             \
    concept FORM_NAME(ID) = requires { static_cast<RESULT(*) PARAMS>(&C::NAME); }; \
    static_assert(FORM_NAME(ID)<CLASS>, "static " #CLASS "::" #NAME #PARAMS " answering " #RESULT)

// Free functions are checked without a concept: the declared pointer type picks the overload, as
// KaNuvRc::RCPort has one form with a const char* and one without. A mismatch fails this
// initialisation directly, at the line of the check.
#define FREE(RESULT, NAME, PARAMS) FORM_FREE(__COUNTER__, RESULT, NAME, PARAMS)
// The constexpr variable is named form_N like the concepts and is never read; [[maybe_unused]]
// keeps compilers from warning about it.
#define FORM_FREE(ID, RESULT, NAME, PARAMS) [[maybe_unused]] constexpr RESULT(*FORM_NAME(ID)) PARAMS = &NAME

// The call C.NAME(arguments of the listed types) compiles and answers RESULT.
#define CALL(CLASS, RESULT, NAME, ...) FORM_CALL(__COUNTER__, CLASS, RESULT, NAME, __VA_ARGS__)
// Each P is one listed type. Then static_cast<P&&>(p) is an rvalue for a plain type such as
// String_t and an lvalue for a reference type such as bool&. Overload resolution, conversions and
// default arguments all take part. same_as compares the exact type of the call expression, so a
// function answering int& fails a check for int. __VA_OPT__ adds the comma only when argument
// types follow, so CALL(UIntList, bool, Next) tests FORM_NAME(ID)<UIntList>.
#define FORM_CALL(ID, CLASS, RESULT, NAME, ...)                                                       \
    template <class C, class... P>                                                                   \
    concept FORM_NAME(ID) = requires(C& c, P&&... p) {                                               \
        { c.NAME(static_cast<P&&>(p)...) } -> std::same_as<RESULT>;                                  \
    };                                                                                               \
    static_assert(FORM_NAME(ID)<CLASS __VA_OPT__(,) __VA_ARGS__>,                                    \
                  #CLASS "::" #NAME "(" #__VA_ARGS__ ") answering " #RESULT)

// The call compiles, whatever it answers.
#define CALL_ANY(CLASS, NAME, ...) FORM_CALL_ANY(__COUNTER__, CLASS, NAME, __VA_ARGS__)
// This is FORM_CALL without the requirement on the result: only that the call is well formed with
// arguments of these types and value categories.
#define FORM_CALL_ANY(ID, CLASS, NAME, ...)                                                     \
    template <class C, class... P>                                                             \
    concept FORM_NAME(ID) = requires(C& c, P&&... p) { c.NAME(static_cast<P&&>(p)...); };     \
    static_assert(FORM_NAME(ID)<CLASS __VA_OPT__(,) __VA_ARGS__>, #CLASS "::" #NAME "(" #__VA_ARGS__ ")")

// Inside a class derived from the one checked: an override of the slot NAME with exactly PARAMS (and
// their qualifier) and RESULT.
#define SLOT(RESULT, NAME, PARAMS) \
    RESULT NAME PARAMS override;   \
    static_assert(__COUNTER__ >= 0)

// The slots of a request handler the dispatcher calls.
#define URI_HANDLER_SLOTS                                                        \
    SLOT(void, Process, (KaNuvHttp::HttpInputRequest&, const KaPaxNet::URI_t&)); \
    SLOT(const char*, GetURI, ());                                               \
    SLOT(bool, GetThreadAwareFlag, () const);                                    \
    SLOT(bool, GetMemoryBasedFlag, () const);                                    \
    SLOT(void, Attach, ());                                                      \
    SLOT(void, Detach, ())

// With no argument types, is_constructible_v asks for default construction. The __COUNTER__ in the
// condition gives this check its number. It is expanded by the preprocessor, so the number is used
// up whatever the && evaluates to.
#define CONSTRUCT(CLASS, ...)                                                                  \
    static_assert(std::is_constructible_v<CLASS __VA_OPT__(,) __VA_ARGS__> && __COUNTER__ >= 0, \
                  #CLASS "(" #__VA_ARGS__ ")")

// The cursor lists' common operations.
#define CURSOR_LIST(LIST, VALUE)                                                                    \
    CONSTRUCT(LIST);                                                                                \
    CALL_ANY(LIST, Add, VALUE);                                                                     \
    CALL_ANY(LIST, Reset);                                                                          \
    CALL(LIST, bool, Next);                                                                         \
    CALL(LIST, bool, IsAtEnd);                                                                      \
    CALL_ANY(LIST, GetCount);                                                                       \
    static_assert(requires(LIST& l) { { l.GetCurrent() } -> std::convertible_to<VALUE>; },         \
                  #LIST "::GetCurrent answering its value");                                        \
    FORM_COUNTED
// clang-format on

namespace forms {

using KaPaxArray::CharArray_t;
using KaPaxConfig::Configuration_t;
using KaPaxIo::Connection_t;
using KaPaxIo::InputStream_t;
using KaPaxIo::OutputStream_t;
using KaPaxNet::URI_t;
using KaPaxStr::String_t;
using KaPaxThread::Thread_t;

namespace snf {

using namespace KaNuvSnf;
using KaNuvHttp::HttpInputResponse;

// Values, exceptions and the notification interface.
CONSTRUCT(SnfStatus);
// The three construction forms are separate lines, so dropping any one of them, the default
// included, fails its own check and names it.
CONSTRUCT(SnfStatus, SnfStatus::Type);
CONSTRUCT(SnfStatus, int);
// A copy assignment taking const SnfStatus& matches neither of these exact types, so the Type and
// int assignments each need an operator= of their own.
MEMBER(SnfStatus, SnfStatus&, operator=, (SnfStatus::Type));
MEMBER(SnfStatus, SnfStatus&, operator=, (int));
// A conversion function is named by its operator-function-id, here operator SnfStatus::Type. It
// must be const, so that a const SnfStatus converts too.
CONST_MEMBER(SnfStatus, SnfStatus::Type, operator SnfStatus::Type, ());
// Each exception type must be constructible from a message by const reference. The six are
// separate lines, so the one that changed is named.
CONSTRUCT(SnfException, const KaPaxMsg::Message_t&);
CONSTRUCT(CorruptRequestException, const KaPaxMsg::Message_t&);
CONSTRUCT(InvalidRequestIDException, const KaPaxMsg::Message_t&);
CONSTRUCT(BufferLimitReachedException, const KaPaxMsg::Message_t&);
CONSTRUCT(InvalidKeyException, const KaPaxMsg::Message_t&);
CONSTRUCT(StoreFailedException, const KaPaxMsg::Message_t&);
// RequestProcessingFinished and RequestTimedOut each have two overloads told apart only by their
// lists, so each overload is cast to on its own line.
MEMBER(INotify, void, RequestProcessingFinished, (unsigned int, HttpInputResponse&, const URI_t&));
MEMBER(INotify, void, RequestProcessingFinished, (unsigned int, RequestStatus&));
MEMBER(INotify, void, RequestTimedOut, (unsigned int, RequestStatus&, SnfBufferedRequest&, const URI_t&));
MEMBER(INotify, void, RequestTimedOut, (unsigned int, RequestStatus&, SnfBufferedRequest&));

// The random-access data file.
CONSTRUCT(RandomAccessFile);
// The path may be a const char* or a String_t, each with a const char* mode; exported_classes
// opens its data file through RandomAccessFileImpl with the mode "rw".
CONSTRUCT(RandomAccessFile, const char*, const char*);
CONSTRUCT(RandomAccessFile, const String_t&, const char*);
CONSTRUCT(RandomAccessFileImpl, const char*, const char*);
MEMBER(RandomAccessFile, void, Close, ());
MEMBER(RandomAccessFile, void, Flush, ());
MEMBER(RandomAccessFile, long, Length, ());
MEMBER(RandomAccessFile, int, GetFD, ());
MEMBER(RandomAccessFile, long, GetFilePointer, ());
// These are two position queries with different result types, long for GetFilePointer and uint64_t
// for CurrentOffset, each held as written.
MEMBER(RandomAccessFile, uint64_t, CurrentOffset, ());
MEMBER(RandomAccessFile, void, Seek, (long));
MEMBER(RandomAccessFile, void, SeekToEnd, ());
MEMBER(RandomAccessFile, int, SkipBytes, (int));
// char, signed char and unsigned char are three distinct types, so the buffer forms taking signed
// char* and char* are two overloads, and both must remain.
MEMBER(RandomAccessFile, void, Write, (const signed char*, int));
MEMBER(RandomAccessFile, void, Write, (const char*, int));
MEMBER(RandomAccessFile, int, Read, (signed char*, int));
MEMBER(RandomAccessFile, int, Read, (char*, int));
// An application's Write(x) picks among these by the type of x. If Write(short) were removed, a
// short argument would still compile by promotion to Write(int), so only this exact cast notices
// the loss.
MEMBER(RandomAccessFile, void, Write, (bool));
MEMBER(RandomAccessFile, void, Write, (signed char));
MEMBER(RandomAccessFile, void, Write, (unsigned char));
MEMBER(RandomAccessFile, void, Write, (short));
MEMBER(RandomAccessFile, void, Write, (unsigned short));
MEMBER(RandomAccessFile, void, Write, (int));
MEMBER(RandomAccessFile, void, Write, (unsigned int));
MEMBER(RandomAccessFile, void, Write, (long long));
MEMBER(RandomAccessFile, void, Write, (char));
// The named writers stand beside the overloaded Write forms, one per value type, each with a
// single exact parameter type.
MEMBER(RandomAccessFile, void, WriteBoolean, (bool));
MEMBER(RandomAccessFile, void, WriteInt8, (signed char));
MEMBER(RandomAccessFile, void, WriteUInt8, (unsigned char));
MEMBER(RandomAccessFile, void, WriteInt16, (short));
MEMBER(RandomAccessFile, void, WriteUInt16, (unsigned short));
MEMBER(RandomAccessFile, void, WriteInt32, (int));
MEMBER(RandomAccessFile, void, WriteUInt32, (unsigned int));
MEMBER(RandomAccessFile, void, WriteInt64, (long long));
MEMBER(RandomAccessFile, void, WriteAsciiChar, (char));
MEMBER(RandomAccessFile, void, Write, (const CharArray_t&));
MEMBER(RandomAccessFile, void, WriteCharArray, (const CharArray_t&));
MEMBER(RandomAccessFile, void, WriteString, (const String_t&));
MEMBER(RandomAccessFile, void, Write, (const String_t&));
// Each Read fills a reference and answers an int. The reference types must match exactly: a short
// lvalue cannot bind to int&, so Read(int&) cannot stand in for Read(short&).
MEMBER(RandomAccessFile, int, Read, (bool&));
MEMBER(RandomAccessFile, int, Read, (signed char&));
MEMBER(RandomAccessFile, int, Read, (unsigned char&));
MEMBER(RandomAccessFile, int, Read, (char&));
MEMBER(RandomAccessFile, int, Read, (short&));
MEMBER(RandomAccessFile, int, Read, (unsigned short&));
MEMBER(RandomAccessFile, int, Read, (int&));
MEMBER(RandomAccessFile, int, Read, (unsigned int&));
MEMBER(RandomAccessFile, int, Read, (long long&));
MEMBER(RandomAccessFile, int, Read, (CharArray_t&));
MEMBER(RandomAccessFile, int, Read, (String_t&));
// The value-returning readers answer the value itself and take nothing, one per type written
// above.
MEMBER(RandomAccessFile, bool, ReadBoolean, ());
MEMBER(RandomAccessFile, signed char, ReadInt8, ());
MEMBER(RandomAccessFile, unsigned char, ReadUInt8, ());
MEMBER(RandomAccessFile, short, ReadInt16, ());
MEMBER(RandomAccessFile, unsigned short, ReadUInt16, ());
MEMBER(RandomAccessFile, int, ReadInt32, ());
MEMBER(RandomAccessFile, unsigned int, ReadUInt32, ());
MEMBER(RandomAccessFile, long long, ReadInt64, ());
MEMBER(RandomAccessFile, char, ReadAsciiChar, ());
MEMBER(RandomAccessFile, CharArray_t, ReadCharArray, ());
MEMBER(RandomAccessFile, String_t, ReadString, ());

// The request store.
CONSTRUCT(SnfRequestStore, SnfStore*);
// The String_t is passed as a const lvalue, and the call must answer exactly void.
CALL(SnfRequestStore, void, Initialize, const String_t&);
// Both String_t parameters are non-const references, so callers must pass modifiable strings; a
// const String_t& form would not match this cast.
MEMBER(SnfRequestStore, unsigned int, AddRequest, (SnfRequestStore::RequestData&, String_t&, String_t&));
MEMBER(SnfRequestStore, void, SetValidFlag, (unsigned int, SnfTargetStore*));
CALL(SnfRequestStore, void, ReadFile, SnfTargetStore*, SnfQueueItems*);
MEMBER(SnfRequestStore, void, WriteFile, ());
MEMBER(SnfRequestStore, void, Flush, (bool));
CONST_MEMBER(SnfRequestStore, unsigned int, GetFileSize, ());
CONST_MEMBER(SnfRequestStore, unsigned int, Size, ());
CONST_MEMBER(SnfRequestStore, KeyList, GetKeyList, ());
CONST_MEMBER(SnfRequestStore, bool, GetRequestData, (unsigned int, SnfRequestStore::RequestData&));
CONST_MEMBER(SnfRequestStore, SnfStatus, GetSnfStatus, (unsigned int, unsigned int));
CONST_MEMBER(SnfRequestStore, RequestStatus, GetRequestStatus, (unsigned int, int&));
MEMBER(SnfRequestStore, SnfBufferedRequest, GetBufferedRequest, (unsigned int, String_t&, String_t&));
CONST_MEMBER(SnfRequestStore, bool, IsDeliveryDone, (unsigned int));
MEMBER(SnfRequestStore, void, SetTargetStatus, (unsigned int, const SnfStatus&));
// With the listed type bool&, P&& collapses to bool&, so the fourth argument is an lvalue bool
// that the call may set.
CALL(SnfRequestStore, void, UpdateStatus, unsigned int, unsigned int, const SnfStatus&, bool&);
MEMBER(SnfRequestStore, UIntList, CancelRequests, (unsigned int, const SnfStatus&));
MEMBER(SnfRequestStore, UIntList, ChangeURIIDs, (unsigned int, unsigned int));
MEMBER(SnfRequestStore, void, DeliveryDone, (unsigned int, SnfTargetStore*, bool));
MEMBER(SnfRequestStore, void, DeleteRequest, (unsigned int, SnfTargetStore*, bool, const SnfStatus&));
// The request store's Clear answers unsigned int, while the facade's Clear below answers int; each
// is held with its own type.
MEMBER(SnfRequestStore, unsigned int, Clear, (int));
CONST_MEMBER(SnfRequestStore, unsigned int, GetCurrentBufferSize, ());
// Writing the XML view is a const operation on the store and takes the stream by const reference.
CONST_MEMBER(SnfRequestStore, void, WriteXmlFile, (const OutputStream_t&));

// The target store.
CONSTRUCT(SnfTargetStore);
MEMBER(SnfTargetStore, void, Initialize, (const String_t&));
// AddURI answers the unsigned int identifier that SetValidFlag and the per-target queries take.
// exported_classes adds one URI with an empty second argument, marks it valid and expects Size()
// to be 1.
MEMBER(SnfTargetStore, unsigned int, AddURI, (const URI_t&, const String_t&));
MEMBER(SnfTargetStore, void, SetValidFlag, (unsigned int));
MEMBER(SnfTargetStore, void, DecreaseNumOfRequests, (unsigned int));
CONST_MEMBER(SnfTargetStore, unsigned int, GetUriID, (const URI_t&));
CONST_MEMBER(SnfTargetStore, bool, GetURI, (unsigned int, URI_t&, String_t&));
// The two GetURI forms differ in constness as well as in their lists: the identifier form must be
// const, while the String_t form may be either.
MEMBER(SnfTargetStore, bool, GetURI, (const String_t&, URI_t&));
CONST_MEMBER(SnfTargetStore, bool, GetTargetID, (unsigned int, String_t&));
CONST_MEMBER(SnfTargetStore, bool, IsTargetInBuffer, (const String_t&));
CONST_MEMBER(SnfTargetStore, unsigned int, GetRequestCount, (const String_t&));
MEMBER(SnfTargetStore, UIntList, Cancel, (const String_t&, SnfRequestStore*));
// ChangeUri answers an unsigned int and also fills the unsigned int& it is handed, next to two
// URIs, a target name and a flag.
MEMBER(SnfTargetStore, unsigned int, ChangeUri, (const URI_t&, const URI_t&, const String_t&, bool, unsigned int&));
MEMBER(SnfTargetStore, void, ReadFile, ());
MEMBER(SnfTargetStore, void, WriteFile, ());
CONST_MEMBER(SnfTargetStore, void, WriteXmlFile, (const OutputStream_t&));
MEMBER(SnfTargetStore, void, Flush, ());
MEMBER(SnfTargetStore, void, Clear, ());
CONST_MEMBER(SnfTargetStore, unsigned int, Size, ());
CONST_MEMBER(SnfTargetStore, unsigned int, GetFileSize, ());

// The body files.
CONSTRUCT(FileHandler);
CALL(FileHandler, void, Initialize, const String_t&);
// GetUniqueFilePath turns an unsigned int into a String_t path; FileRemoved takes a path back and
// answers int.
MEMBER(FileHandler, String_t, GetUniqueFilePath, (unsigned int));
MEMBER(FileHandler, int, FileRemoved, (const String_t&));
MEMBER(FileHandler, void, DebugPrint, ());

// The queue index.
CONSTRUCT(SnfQueueItems);
// Its base (what a read of the request file tells of each request loaded) adds an operation and
// changes none of these calls.
static_assert(std::is_destructible_v<SnfQueueItems>, "SnfQueueItems's destructor");
// The static_assert above contains no __COUNTER__, so this line uses up one number to count the
// destructor check.
FORM_COUNTED;
// The fifth parameter is the nested type SnfQueueItems::E1, the same type SetState takes and
// answers.
MEMBER(SnfQueueItems, void, AddRequest, (unsigned int, uint64_t, uint64_t, int, SnfQueueItems::E1));
MEMBER(SnfQueueItems, SnfQueueItems::E1, SetState, (unsigned int, SnfQueueItems::E1));
MEMBER(SnfQueueItems, int, StartDelivery, (unsigned int, SnfTargetStore*, SnfRequestStore*));
MEMBER(SnfQueueItems, void, PostponeDelivery, (unsigned int));
MEMBER(SnfQueueItems, void, DeliveryDone, (unsigned int));
MEMBER(SnfQueueItems, void, DeliveryPartlyDone, (unsigned int));
MEMBER(SnfQueueItems, bool, Cancel, (unsigned int, SnfTargetStore*, SnfRequestStore*, int));
CONST_MEMBER(SnfQueueItems, unsigned int, Size, ());
CONST_MEMBER(SnfQueueItems, uint64_t, GetBufferSize, ());
// SizeLimitReached is const and weighs a uint64_t against an unsigned int.
CONST_MEMBER(SnfQueueItems, bool, SizeLimitReached, (uint64_t, unsigned int));
CONST_MEMBER(SnfQueueItems, uint64_t, GetOffset, (unsigned int));
CONST_MEMBER(SnfQueueItems, uint64_t, GetFileSize, (unsigned int));
MEMBER(SnfQueueItems, void, UpdateFileSize, (unsigned int, uint64_t));
// RemoveRequests reaches both stores and a notifier, and reports through the uint64_t& it is
// handed.
MEMBER(SnfQueueItems, bool, RemoveRequests, (int, SnfTargetStore*, SnfRequestStore*, INotify*, uint64_t&));

// The store facade.
CONSTRUCT(SnfStore, const Configuration_t&);
MEMBER(SnfStore, void, ReadFile, ());
// WriteFile takes the nested type SnfStore::A1 by value.
MEMBER(SnfStore, void, WriteFile, (SnfStore::A1));
// The facade's Clear answers int, unlike the request store's unsigned int, though both take an
// int.
MEMBER(SnfStore, int, Clear, (int));
// The facade's AddRequest takes the output request's implementation pointer, two String_t by
// non-const reference and the options by const reference.
MEMBER(SnfStore, unsigned int, AddRequest,
       (SnfOutputRequestImpl*, String_t&, String_t&, const SnfOutputRequest::Options&));
MEMBER(SnfStore, void, CheckBufferLimitSize, (int, uint64_t));
MEMBER(SnfStore, void, UpdateFileSize, (unsigned int, uint64_t));
MEMBER(SnfStore, void, SetValidFlag, (unsigned int));
MEMBER(SnfStore, SnfBufferedRequest, GetBufferedRequest, (unsigned int));
MEMBER(SnfStore, RequestStatus, GetRequestStatus, (unsigned int));
MEMBER(SnfStore, SnfStatus, GetRequestSnfStatus, (unsigned int));
// GetRequestSnfStatus has a form for the request as a whole and one for a single target URI.
MEMBER(SnfStore, SnfStatus, GetRequestSnfStatus, (unsigned int, const URI_t&));
MEMBER(SnfStore, KeyList, GetKeyList, ());
MEMBER(SnfStore, bool, GetURI, (unsigned int, URI_t&, String_t&));
MEMBER(SnfStore, bool, IsTargetInBuffer, (const String_t&));
MEMBER(SnfStore, unsigned int, GetRequestCount, ());
MEMBER(SnfStore, unsigned int, GetRequestCount, (const String_t&));
MEMBER(SnfStore, unsigned int, GetCurrentBufferSize, ());
MEMBER(SnfStore, unsigned int, GetMaxBufferSize, ());
MEMBER(SnfStore, uint64_t, GetFileSize, (unsigned int));
MEMBER(SnfStore, int, StartDelivery, (unsigned int));
MEMBER(SnfStore, void, PostponeDelivery, (unsigned int));
MEMBER(SnfStore, void, DeliveryPartlyDone, (unsigned int, unsigned int, const SnfStatus&));
MEMBER(SnfStore, void, DeliveryDone, (unsigned int, unsigned int));
// DeliveryDone is overloaded on its second parameter, an unsigned int or a const String_t&, and
// both forms answer void.
MEMBER(SnfStore, void, DeliveryDone, (unsigned int, const String_t&));
MEMBER(SnfStore, bool, NotifyApp, (unsigned int, unsigned int));
MEMBER(SnfStore, bool, Cancel, (unsigned int));
MEMBER(SnfStore, int, Cancel, (const String_t&));
MEMBER(SnfStore, unsigned int, ChangeUri, (const URI_t&, const URI_t&, const String_t&, bool));
// The three FillQueues overloads are each held by their exact parameter type.
MEMBER(SnfStore, void, FillQueues, (DeliveryQueueHandler*));
MEMBER(SnfStore, void, FillQueues, (KaNuvSnf::IAddDeliveryOrder*));
MEMBER(SnfStore, void, FillQueues, (std::nullptr_t));
// Written to those forms with a null literal: the files are read and no order is made.
[[maybe_unused]] void FillQueuesWithoutQueues(SnfStore& s) {
    // This function is never called; it exists so that these three call expressions are compiled.
    // NULL is whatever the platform defines it as, so this line tests that definition.
    s.FillQueues(0);
    s.FillQueues(NULL);
    s.FillQueues(nullptr);
}
// The function above uses no counter, so this line counts it as one check.
FORM_COUNTED;
// Setting the handler also answers an INotify*.
MEMBER(SnfStore, INotify*, SetNotificationHandler, (INotify*));
MEMBER(SnfStore, INotify*, GetNotificationHandler, ());
MEMBER(SnfStore, void, SetRcMode, (bool));
MEMBER(SnfStore, bool, GetRcMode, ());
MEMBER(SnfStore, String_t, GetBufferPath, ());
// The stores are handed out as pointers to const, so callers reach them only through const members
// such as the CONST_MEMBER forms above.
MEMBER(SnfStore, const SnfTargetStore*, GetTargetStore, ());
MEMBER(SnfStore, const SnfRequestStore*, GetRequestStore, ());

// The forwarder.
MEMBER(IForward, int, Forward,
       (const URI_t&, const String_t&, const String_t&, bool, const SnfOutputRequest::Options&, HttpInputResponse&));
// IForward has seven Forward overloads, told apart by how the body arrives: two strings, a
// CharArray_t, an InputStream_t with or without an int, or a char pointer with an int. The first
// two also take an HttpInputResponse& to fill.
MEMBER(IForward, int, Forward,
       (const URI_t&, const CharArray_t&, bool, const SnfOutputRequest::Options&, HttpInputResponse&));
MEMBER(IForward, int, Forward,
       (const URI_t&, const String_t&, const String_t&, bool, const SnfOutputRequest::Options&));
MEMBER(IForward, int, Forward, (const URI_t&, const InputStream_t&, int, bool, const SnfOutputRequest::Options&));
MEMBER(IForward, int, Forward, (const URI_t&, const InputStream_t&, bool, const SnfOutputRequest::Options&));
MEMBER(IForward, int, Forward, (const URI_t&, const char*, int, bool, const SnfOutputRequest::Options&));
MEMBER(IForward, int, Forward, (const URI_t&, const CharArray_t&, bool, const SnfOutputRequest::Options&));
MEMBER(IForward, void, ReleaseConnections, ());
MEMBER(IForward, bool, GetKeepConnections, ());
// exported_classes builds one from a temporary HttpClient in braces, which binds to this const
// reference.
CONSTRUCT(HttpForwarder, const KaNuvHttp::HttpClient&);
MEMBER(HttpForwarder, void, SetKeepConnections, (bool));
// The form takes CharArray_t by value, so the call is made with an rvalue CharArray_t.
CALL(HttpForwarder, void, SetContentType, CharArray_t);
MEMBER(HttpForwarder, void, CloseUnusedConnections, ());
// OpenConnection takes the HttpOutputRequest by non-const reference and answers int;
// CloseConnection below takes the same kind of request together with the response.
CALL(HttpForwarder, int, OpenConnection, const URI_t&, int, KaNuvHttp::HttpOutputRequest&, bool,
     const SnfOutputRequest::Options&);
CALL(HttpForwarder, int, CloseConnection, KaNuvHttp::HttpOutputRequest&, HttpInputResponse&, bool);

// The client.
CONSTRUCT(SnfClient);
CONSTRUCT(SnfClient, const Configuration_t&);
CONSTRUCT(SnfClient, const Configuration_t&, const KaNuvMsg::Messenger&);
CONSTRUCT(SnfClient, const Configuration_t&, const KaNuvMsg::Messenger&, bool);
// The HttpClient is listed by value, so is_constructible tests it as an rvalue argument.
CONSTRUCT(SnfClient, const Configuration_t&, KaNuvHttp::HttpClient);
CONSTRUCT(SnfClient, const Configuration_t&, KaNuvHttp::HttpClient, bool);
MEMBER(SnfClient, SnfOutputRequest, CreateSnfOutputRequest, (const URI_t&));
MEMBER(SnfClient, SnfOutputRequest, CreateSnfOutputRequest, (const URI_t&, const SnfOutputRequest::Options&));
MEMBER(SnfClient, bool, CancelRequest, (unsigned int));
// CancelRequest answers bool for one request identifier and int for a String_t target name.
MEMBER(SnfClient, int, CancelRequest, (const String_t&));
MEMBER(SnfClient, int, ClearMsgBuffer, ());
MEMBER(SnfClient, SnfBufferedRequest, GetBufferedRequest, (unsigned int));
MEMBER(SnfClient, int, GetCurrentMsgBufferSize, ());
MEMBER(SnfClient, int, GetDeliveryStatus, ());
MEMBER(SnfClient, int, GetRequestCount, ());
MEMBER(SnfClient, int, GetRequestCount, (const String_t&));
MEMBER(SnfClient, SnfStatus, GetRequestStatus, (unsigned int));
MEMBER(SnfClient, SnfStatus, GetRequestStatus, (unsigned int, const URI_t&));
MEMBER(SnfClient, RequestStatus, GetTargetStatusInfo, (unsigned int));
MEMBER(SnfClient, KeyList, GetAllRIDs, ());
MEMBER(SnfClient, INotify*, RegisterForNotification, (INotify*));
MEMBER(SnfClient, bool, StartDelivery, ());
MEMBER(SnfClient, bool, StopDelivery, ());
MEMBER(SnfClient, void, ChangeTarget, (const URI_t&, const URI_t&, const String_t&));
MEMBER(SnfClient, void, ChangeTarget, (const URI_t&, const URI_t&));
MEMBER(SnfClient, void, CloseUnusedConnections, ());
// operator-> answers the implementation pointer, so SnfClientImpl's own members below are reached
// through the handle.
MEMBER(SnfClient, SnfClientImpl*, operator->, ());
// The implementation takes the HttpClient by const reference, unlike the by-value SnfClient form
// above.
CONSTRUCT(SnfClientImpl, const Configuration_t&, const KaNuvMsg::Messenger&, bool);
CONSTRUCT(SnfClientImpl, const Configuration_t&, const KaNuvHttp::HttpClient&, bool);
MEMBER(SnfClientImpl, bool, GetRcMode, ());
MEMBER(SnfClientImpl, void, SetRcMode, (bool));
MEMBER(SnfClientImpl, KaNuvMsg::Messenger, GetMessenger, ());
MEMBER(SnfClientImpl, SnfStore*, GetStore, ());
// FillQueues on the client implementation takes nothing, unlike the store's three forms.
MEMBER(SnfClientImpl, void, FillQueues, ());
MEMBER(SnfClientImpl, void, AddDeliveryOrder, (DeliveryQueueMember&));

// The output request and its options.
CONSTRUCT(SnfOutputRequest);
MEMBER(SnfOutputRequest, SnfOutputRequestImpl*, operator->, ());
MEMBER(SnfOutputRequest, void, SetTimeout, (int));
MEMBER(SnfOutputRequest, void, SetPriority, (int));
MEMBER(SnfOutputRequest, void, SetKeepStatus, (bool));
MEMBER(SnfOutputRequest, void, AddTarget, (const URI_t&, const SnfOutputRequest::Options&));
// This is a call with only an rvalue URI_t, held beside the exact two-argument form above, so that
// AddTarget(uri) keeps compiling for applications.
CALL(SnfOutputRequest, void, AddTarget, URI_t);
MEMBER(SnfOutputRequest, unsigned int, Send, ());
using Options = SnfOutputRequest::Options;
using OptionsImpl = SnfOutputRequest::OptionsImpl;
// The options are copyable and assignable, so applications may build them once and reuse them.
CONSTRUCT(Options);
CONSTRUCT(Options, const Options&);
MEMBER(Options, Options&, operator=, (const Options&));
// The setters answer Options&, so calls chain: Options().SetTargetID(id).SendDirectly(true).
MEMBER(Options, Options&, SetTargetID, (const String_t&));
MEMBER(Options, Options&, SendDirectly, (bool));
MEMBER(Options, Options&, SetHttpMethod, (const KaNuvHttp::HttpMethod&));
// GetImpl is called through the class with no object, so it must be static. Its result is left
// open, and the following line gives this check its number.
static_assert(
    requires(const Options& o) { OptionsImpl::GetImpl(o); }, "static OptionsImpl::GetImpl(const Options&)");
FORM_COUNTED;
CALL_ANY(OptionsImpl, SetTargetID, const String_t&);
CALL_ANY(OptionsImpl, GetTargetID);
CALL(OptionsImpl, bool, TargetIDSet);
// SendDirectly is on OptionsImpl twice: with a bool its result is left open, and with no argument
// it must answer bool.
CALL_ANY(OptionsImpl, SendDirectly, bool);
CALL(OptionsImpl, bool, SendDirectly);
CALL_ANY(OptionsImpl, SetHttpMethod, const KaNuvHttp::HttpMethod&);
CALL_ANY(OptionsImpl, GetHttpMethod);
CALL_ANY(OptionsImpl, SetRcMode, bool);
CALL(OptionsImpl, bool, GetRcMode);

// The delivery queues, the scheduler and its workers.
MEMBER(IDeliver, DeliveryQueueMember, PopDeliveryOrder, (const CharArray_t&));
MEMBER(IDeliver, bool, PushDeliveryOrder, (const CharArray_t&, DeliveryQueueMember&));
MEMBER(IDeliver, bool, IsQueueEmpty, (const CharArray_t&));
MEMBER(IDeliver, unsigned int, GetSize, (const CharArray_t&));
MEMBER(IDeliver, void, GetQueueKeys, (CharArrayList&));
MEMBER(IDeliver, bool, IsQueueProcessed, (const CharArray_t&));
MEMBER(IDeliver, void, SetQueueProcessed, (const CharArray_t&, bool));
MEMBER(IDeliver, bool, ScheduleSleep, ());
MEMBER(IDeliver, void, NotifyStopped, ());
// With a virtual destructor, an owner can delete a handler through an IDeliver pointer and still
// run the derived destructor.
static_assert(std::has_virtual_destructor_v<IDeliver>, "IDeliver's virtual destructor");
FORM_COUNTED;
CONSTRUCT(DeliveryQueueHandler, SnfStore*, const Configuration_t&);
// Start takes the forwarder the queues deliver through; Stop takes a bool, and both answer bool.
MEMBER(DeliveryQueueHandler, bool, Start, (IForward*));
MEMBER(DeliveryQueueHandler, bool, Restart, ());
MEMBER(DeliveryQueueHandler, bool, Stop, (bool));
MEMBER(DeliveryQueueHandler, bool, IsStarted, ());
MEMBER(DeliveryQueueHandler, bool, AddDeliveryOrder, (DeliveryQueueMember&));
// The int is the number of worker slots. exported_classes passes 3 and reads FreeSlots() back as
// 3, with a DeliveryQueueHandler as the IDeliver and an HttpForwarder as the IForward.
CONSTRUCT(DeliveryScheduler, SnfStore*, IForward*, IDeliver*, int);
MEMBER(DeliveryScheduler, void, Stop, (bool));
MEMBER(DeliveryScheduler, void, Run, (const Thread_t&));
MEMBER(DeliveryScheduler, void, Done, (bool));
MEMBER(DeliveryScheduler, bool, IsQueueWorkerPresent, (const CharArray_t&));
// The scheduler's worker management is held only as calls, with results left open.
CALL_ANY(DeliveryScheduler, StartQueueWorker, const CharArray_t&);
CALL_ANY(DeliveryScheduler, StopQueueWorkers);
CALL_ANY(DeliveryScheduler, WorkerEnded, QueueWorker*);
// A worker is built over the same store, forwarder and queues as its scheduler, plus a pointer to
// that scheduler.
CONSTRUCT(QueueWorker, SnfStore*, IForward*, IDeliver*, DeliveryScheduler*);
CALL_ANY(QueueWorker, SetQueueKey, const CharArray_t&);
CALL_ANY(QueueWorker, Stop);
CALL_ANY(QueueWorker, GetQueueKey);
MEMBER(QueueWorker, void, Run, (const Thread_t&));
MEMBER(QueueWorker, void, Done, (bool));
// NotifyApp is called with a notifier, a request identifier, the response and the target, its
// result left open.
CALL_ANY(QueueWorker, NotifyApp, INotify*, unsigned int, HttpInputResponse&, const URI_t&);
// exported_classes expects an expiry of 1 to count as expired and 0 not to.
static_assert(
    requires(int64_t expiry) {
        { QueueWorker::IsExpired(expiry) } -> std::same_as<bool>;
    },
    "static QueueWorker::IsExpired(expiry time) answering bool");
FORM_COUNTED;

// Status views and buffered requests.
CONSTRUCT(KeyList);
// KeyList is a handle whose operator-> answers the implementation pointer.
MEMBER(KeyList, KeyListImpl*, operator->, ());
// On the handle the cursor operations are const, so a const KeyList can be walked; the KeyListImpl
// forms below may be either.
CONST_MEMBER(KeyList, unsigned int, GetCurrentKey, ());
CONST_MEMBER(KeyList, int, GetSize, ());
CONST_MEMBER(KeyList, bool, IsAtEnd, ());
CONST_MEMBER(KeyList, bool, Next, ());
CONST_MEMBER(KeyList, bool, Reset, ());
CONSTRUCT(KeyListImpl);
// DestroyThis is held on the implementation as a void member taking nothing.
MEMBER(KeyListImpl, void, DestroyThis, ());
MEMBER(KeyListImpl, void, AddKey, (unsigned int));
MEMBER(KeyListImpl, unsigned int, GetCurrentKey, ());
MEMBER(KeyListImpl, bool, Next, ());
MEMBER(KeyListImpl, bool, IsAtEnd, ());
MEMBER(KeyListImpl, bool, Reset, ());
MEMBER(KeyListImpl, int, GetSize, ());
CONSTRUCT(RequestStatus);
MEMBER(RequestStatus, RequestStatusImpl*, operator->, ());
// With a const class named in CALL, the object is a const lvalue, so GetStatus with a CharArray_t
// must be callable on a const RequestStatus; a non-const overload alone would fail.
CALL(const RequestStatus, SnfStatus, GetStatus, const CharArray_t&);
CONST_MEMBER(RequestStatus, SnfStatus, GetStatus, ());
CONST_MEMBER(RequestStatus, int, GetTargetCount, ());
CALL(const RequestStatus, int, GetStatusCount, SnfStatus);
// The current entry is answered as a pointer to a const TargetStatusInfo, which callers must not
// change.
CONST_MEMBER(RequestStatus, const TargetStatusInfo*, GetCurrent, ());
CONST_MEMBER(RequestStatus, bool, Next, ());
CONST_MEMBER(RequestStatus, bool, IsAtEnd, ());
CONST_MEMBER(RequestStatus, bool, Reset, ());
CONSTRUCT(SnfBufferedRequest);
MEMBER(SnfBufferedRequest, SnfBufferedRequestImpl*, operator->, ());
CONST_MEMBER(SnfBufferedRequest, unsigned int, GetRID, ());
CONST_MEMBER(SnfBufferedRequest, int, GetPriority, ());
CONST_MEMBER(SnfBufferedRequest, int, GetTimeout, ());
CONST_MEMBER(SnfBufferedRequest, int, GetStatus, ());
// As with RequestStatus, GetStatus with a URI must be callable on a const buffered request and
// answer int.
CALL(const SnfBufferedRequest, int, GetStatus, const URI_t&);
CONST_MEMBER(SnfBufferedRequest, void, Cancel, ());
// The buffered request's implementation must have a virtual destructor, so deletion through a base
// pointer reaches it.
static_assert(std::has_virtual_destructor_v<SnfBufferedRequestImpl>, "SnfBufferedRequestImpl's virtual destructor");
FORM_COUNTED;
// This struct is never made, so its slots need no definitions. Each override compiles only if a
// base has a virtual function of that name, that exact parameter list and qualifier, and the same
// result; these non-class results allow no covariance.
struct SnfBufferedRequestImplSlots : SnfBufferedRequestImpl {
    SLOT(int, Read, (char*, int));
    SLOT(int, Available, ());
    SLOT(long long, Skip, (long long));
    SLOT(void, Close, ());
    // DestroyThis is a slot, so a derived request can replace how it is disposed of.
    SLOT(void, DestroyThis, ());
};
// The int argument here is an rvalue, as a literal count would be.
CALL_ANY(SnfBufferedRequestImpl, Skip, int);

// The cursor lists.
CURSOR_LIST(UIntList, unsigned int);
CURSOR_LIST(StringList, String_t);
CURSOR_LIST(CharArrayList, CharArray_t);
// UIntList is also copy-constructible, and AppendAll takes another list by const reference.
CONSTRUCT(UIntList, const UIntList&);
CALL_ANY(UIntList, AppendAll, const UIntList&);

}  // namespace snf

namespace rc {

using namespace KaNuvRc;
using KaNuvHttp::Dispatcher;
using KaNuvHttp::HttpServer;
using KaNuvHttp::RcOptions;
using KaNuvHttp::RcStatusEntry;

// Reverse channels on the client engine.
using KaNuvHttp::HttpClientImpl;
// CreateReverseChannel has two forms: a pointer to URI_t with an int and RcOptions, or one URI
// with a CharArray_t. Both take the HttpServer and answer a server-connection pointer.
MEMBER(HttpClientImpl, KaNuvHttp::HttpServerConnection*, CreateReverseChannel,
       (const URI_t*, int, const HttpServer&, const RcOptions&));
MEMBER(HttpClientImpl, KaNuvHttp::HttpServerConnection*, CreateReverseChannel,
       (const URI_t&, const CharArray_t&, const HttpServer&));
MEMBER(HttpClientImpl, void, AddReverseChannel, (const KaNuvHttp::HttpServerConnection&, const RcOptions&));
MEMBER(HttpClientImpl, KaNuvHttp::HttpOutputRequest, CreateRcRequest,
       (const KaNuvHttp::HttpMethod&, const URI_t&, const KaNuvHttp::HttpOutputRequest::Options&));
// GetTargetServerUri takes its URI_t by value and answers a URI_t.
MEMBER(HttpClientImpl, URI_t, GetTargetServerUri, (URI_t, const RcOptions&));
MEMBER(HttpClientImpl, KaNuvHttp::HttpClientConnection*, GetConnectionObject, (const URI_t&, const RcOptions&));
// InReversePool is overloaded on its second parameter, RcOptions or a String_t.
MEMBER(HttpClientImpl, bool, InReversePool, (const URI_t&, const RcOptions&));
MEMBER(HttpClientImpl, bool, InReversePool, (const URI_t&, const String_t&));
// IsSimilarConnectionPresent reports through the URI_t& it is handed as well as answering bool.
MEMBER(HttpClientImpl, bool, IsSimilarConnectionPresent, (const URI_t&, const RcOptions&, URI_t&));
MEMBER(HttpClientImpl, KaNuvHttp::HttpClientConnection*, GetAdminConnectionObject, (const URI_t&, const RcOptions&));

// The server handler of reverse channels.
using KaNuvHttp::NUVReverseChannelHandler;
// Servers are added and removed by const reference to an HttpServer.
MEMBER(NUVReverseChannelHandler, void, AddServer, (const HttpServer&));
MEMBER(NUVReverseChannelHandler, void, RemoveServer, (const HttpServer&));
MEMBER(NUVReverseChannelHandler, void, CreateAdminConnections, (const HttpServer&));
// String_t and RcStatusEntry are listed by value, so the call is made with rvalues of both.
CALL(NUVReverseChannelHandler, bool, UpdateRCStatus, const HttpServer&, String_t, RcStatusEntry);
MEMBER(NUVReverseChannelHandler, bool, ConfigUpdated, (const Configuration_t&, const HttpServer&));
// The CharArray_t& is passed as an lvalue, and the call must answer exactly
// KaNuvCb::CBProcessStatus.
CALL(NUVReverseChannelHandler, KaNuvCb::CBProcessStatus, RetryFailedRCPConnections, CharArray_t&);
MEMBER(NUVReverseChannelHandler, void, WriteServerInfo, (const OutputStream_t&, bool, bool));
MEMBER(NUVReverseChannelHandler, int, GetServerCount, ());
// SendEmptyReply is static and takes the request and the status to answer it with.
STATIC(NUVReverseChannelHandler, void, SendEmptyReply, (KaNuvHttp::HttpInputRequest&, const KaNuvHttp::HttpStatus&));
static_assert(std::has_virtual_destructor_v<NUVReverseChannelHandler>, "NUVReverseChannelHandler's virtual destructor");
FORM_COUNTED;
// URI_HANDLER_SLOTS expands to six SLOT lines and uses up six numbers. They require the
// dispatcher's request-handler slots, with GetThreadAwareFlag and GetMemoryBasedFlag const.
struct NUVReverseChannelHandlerSlots : NUVReverseChannelHandler {
    URI_HANDLER_SLOTS;
};

// Relay handler pairs.
CONSTRUCT(RcHandler, const HttpServer&, const Dispatcher&, KaNuvHttp::DisSocketSetPool*);
MEMBER(RcHandler, void, Init, (const KaPaxNet::SocketSet_t&, const Connection_t&, const Connection_t&));
MEMBER(RcHandler, void, InitPartnerHandler,
       (RcHandler*, KaPaxThread::Mutex_t*, KaNuvHttp::HttpClientConnection*, KaNuvHttp::HttpServerConnection*));
MEMBER(RcHandler, void, SetSecondary, (bool));
MEMBER(RcHandler, void, SetConnectUri, (const CharArray_t&));
MEMBER(RcHandler, void, SetCleaning, (bool));
MEMBER(RcHandler, void, SocketCleanup, ());
// CLEANUP takes the caller's MutexLock_t by non-const reference.
MEMBER(RcHandler, void, CLEANUP, (KaPaxThread::MutexLock_t&));
MEMBER(RcHandler, CharArray_t, GetKeyText, ());
MEMBER(RcHandler, CharArray_t, GetHostText, ());
MEMBER(RcHandler, CharArray_t, GetPortText, ());
MEMBER(RcHandler, CharArray_t, GetOtherHostText, ());
MEMBER(RcHandler, CharArray_t, GetOtherPortText, ());
// RcHandler needs a virtual destructor, so a handler deleted through a base pointer runs its own
// destructor.
static_assert(std::has_virtual_destructor_v<RcHandler>, "RcHandler's virtual destructor");
FORM_COUNTED;
// There are eleven slots here, so eleven numbers are used; Close answers bool in this class.
struct RcHandlerSlots : RcHandler {
    SLOT(void, Process, (Connection_t&));
    SLOT(void, IncUseCount, ());
    SLOT(void, DecUseCount, ());
    SLOT(bool, Close, ());
    SLOT(CharArray_t, GetClientAppName, ());
    SLOT(CharArray_t, GetPeerName, ());
    SLOT(CharArray_t, GetPeerPort, ());
    SLOT(CharArray_t, GetLocalAddress, ());
    SLOT(CharArray_t, GetLocalPort, ());
    // WriteTo writes into a ConnectionTypeStreams taken by non-const reference.
    SLOT(void, WriteTo, (KaNuvHttp::ConnectionTypeStreams&));
    SLOT(void, WriteToMap, ());
};

// The proxy list and its configuration.
CONSTRUCT(RCProxyConfiguration, Configuration_t);
// LoadConfig answers int and ConfigUpdate answers bool, though both take the configuration by
// const reference.
MEMBER(RCProxyConfiguration, int, LoadConfig, (const Configuration_t&));
MEMBER(RCProxyConfiguration, bool, ConfigUpdate, (const Configuration_t&));
MEMBER(RCProxyConfiguration, bool, IsEnabled, ());
MEMBER(RCProxyConfiguration, bool, IsChanged, ());
MEMBER(RCProxyConfiguration, int, GetMaxReconnectTries, ());
MEMBER(RCProxyConfiguration, int, GetRetryInterval, ());
MEMBER(RCProxyConfiguration, int, GetMaxWorkerThreads, ());
MEMBER(RCProxyConfiguration, int, GetMinWorkerThreads, ());
MEMBER(RCProxyConfiguration, bool, GenerateEventForFailedNodes, ());
MEMBER(RCProxyConfiguration, bool, RetryFailedConnection, ());
// GetOwnHost is held only as a call, its result left open.
CALL_ANY(RCProxyConfiguration, GetOwnHost);
MEMBER(RCProxyConfiguration, String_t, GetChannelList, ());
CONSTRUCT(RCProxyObject, String_t);
MEMBER(RCProxyObject, String_t, GetKey, ());
MEMBER(RCProxyObject, RcStatusEntry, GetStatus, ());
MEMBER(RCProxyObject, bool, SetStatus, (const RcStatusEntry&));
// operator== may be const or not, since MEMBER tries both; it takes another RCProxyObject by const
// reference.
MEMBER(RCProxyObject, bool, operator==, (const RCProxyObject&));
// Both String_t arguments are rvalues, as the form lists them by value.
CALL(RCProxyObject, void, SendFailureEvent, String_t, String_t);
CONSTRUCT(RCProxyList, const Dispatcher&, const HttpServer&);
// InitRCChannels and RemoveProxy are calls with an rvalue String_t that must answer bool.
CALL(RCProxyList, bool, InitRCChannels, String_t);
MEMBER(RCProxyList, bool, Reload, ());
MEMBER(RCProxyList, String_t, GetKeyList, ());
CALL(RCProxyList, bool, RemoveProxy, String_t);
MEMBER(RCProxyList, void, GetRCProxyListInfo, (const OutputStream_t&, bool, bool));

// Establishers and their workers.
STATIC(RACEstablisherFactory, RACEstablisher*, Create, (const Dispatcher&, const HttpServer&));
// The factory itself needs a virtual destructor, beside its static Create.
static_assert(std::has_virtual_destructor_v<RACEstablisherFactory>, "RACEstablisherFactory's virtual destructor");
FORM_COUNTED;
static_assert(std::has_virtual_destructor_v<RACEstablisher>, "RACEstablisher's virtual destructor");
FORM_COUNTED;
// exported_classes calls Establish and then Stop on a server with no proxies and sees the state
// move from Created to Established to Stopping.
MEMBER(RACEstablisher, void, Establish, ());
MEMBER(RACEstablisher, void, Stop, ());
MEMBER(RACEstablisher, void, GetRCProxyListInfo, (const OutputStream_t&, bool, bool));
MEMBER(RACEstablisher, bool, ReloadConfig, ());
// The channel status is set from a String_t key and an RcStatusEntry, both by value, and read back
// by key.
MEMBER(RACEstablisher, bool, SetRCChannelStatus, (String_t, RcStatusEntry));
MEMBER(RACEstablisher, RcStatusEntry, GetRCChannelStatus, (String_t));
MEMBER(RACEstablisher, int, RetryFailedRAChannels, ());
// The extended establisher's thread operations take the worker as an RACEstablisherThread pointer.
MEMBER(RACEstablisherEx, bool, ShouldIExit, (RACEstablisherThread*));
// GetNextRCChannelToEstablish answers a proxy object and also sets the int& it is handed.
MEMBER(RACEstablisherEx, RCProxyObject*, GetNextRCChannelToEstablish, (int&));
MEMBER(RACEstablisherEx, bool, BindThread, (RACEstablisherThread*));
MEMBER(RACEstablisherEx, bool, UnbindThread, (RACEstablisherThread*));
CALL(RACEstablisherEx, bool, RemoveRCProxy, String_t);
// is_base_of_v holds for private and ambiguous bases alike, so this asserts the derivation, not
// that a SequentialRACEstablisher* converts to RACEstablisherEx*; exported_classes makes that
// conversion itself.
static_assert(std::is_base_of_v<RACEstablisher, RACEstablisherEx> &&
                  std::is_base_of_v<RACEstablisherEx, SequentialRACEstablisher>,
              "the establishers derive as published");
CONSTRUCT(SequentialRACEstablisher, const Dispatcher&, const HttpServer&);
// The worker takes the extended establisher, the class that carries BindThread, UnbindThread and
// ShouldIExit.
CONSTRUCT(RACEstablisherThread, RACEstablisherEx*, const Dispatcher&, const HttpServer&);
MEMBER(RACEstablisherThread, void, Run, (const Thread_t&));
MEMBER(RACEstablisherThread, void, Done, (bool));
MEMBER(RACEstablisherThread, void, Stop, ());
// exported_classes calls Stop and then Join on a worker that never ran, and expects
// IsStopRequested to change from false to true.
MEMBER(RACEstablisherThread, void, Join, ());

// The tunnel-completion notifier.
CONSTRUCT(ReverseChannelNotifier);
// Set hands the notifier the dispatcher, the server and an HttpClient, all by const reference.
MEMBER(ReverseChannelNotifier, void, Set, (const Dispatcher&, const HttpServer&, const KaNuvHttp::HttpClient&));
// The notifier must be an INotify, so it can be handed to the store-and-forward side; the next
// line counts this check.
static_assert(std::is_base_of_v<KaNuvSnf::INotify, ReverseChannelNotifier>, "ReverseChannelNotifier is an INotify");
FORM_COUNTED;

// The proxy port table.
FREE(CharArray_t, KaNuvRc::RCPort, (const char*));
// RCPortNumber, like RCPort, has a form with a host and one without, each held by its own pointer
// type.
FREE(int, KaNuvRc::RCPortNumber, (const char*));
FREE(const char*, KaNuvRc::RCPort, ());
FREE(int, KaNuvRc::RCPortNumber, ());
// Clearing the port cache takes nothing and answers nothing.
FREE(void, KaNuvRc::RCClearPortCache, ());

}  // namespace rc

namespace fx {

using KaNuvFx::FxClient;
using KaNuvFx::FxHandler;
using KaNuvFx::FxServer;
using KaNuvFx::FxStatus;

// The file-transfer client.
CONSTRUCT(FxClient);
CONSTRUCT(FxClient, const Configuration_t&);
CONSTRUCT(FxClient, const Configuration_t&, const KaNuvMsg::Messenger&);
// GetFile and PutFile are const, and each answers a KaNuvMsg::MsgStatus.
CONST_MEMBER(FxClient, KaNuvMsg::MsgStatus, GetFile,
             (const String_t&, const String_t&, const URI_t&, const FxClient::Options&));
CONST_MEMBER(FxClient, KaNuvMsg::MsgStatus, PutFile,
             (const String_t&, const String_t&, const URI_t&, const FxClient::Options&));
MEMBER(FxClient, KaNuvMsg::Messenger, GetMessenger, ());
// operator-> is const and answers the implementation pointer.
CONST_MEMBER(FxClient, KaNuvFx::FxClientImpl*, operator->, ());
using ClientOptions = FxClient::Options;
using ClientOptionsImpl = FxClient::OptionsImpl;
CONSTRUCT(ClientOptions);
CONSTRUCT(ClientOptions, const ClientOptions&);
MEMBER(ClientOptions, ClientOptions&, operator=, (const ClientOptions&));
// The client options' setters answer ClientOptions&, so they chain like the store-and-forward
// options.
MEMBER(ClientOptions, ClientOptions&, SetFxMode, (FxClient::FxMode));
MEMBER(ClientOptions, ClientOptions&, SetTargetID, (const String_t&));
MEMBER(ClientOptions, ClientOptions&, SetFirstByte, (int));
MEMBER(ClientOptions, ClientOptions&, SetLastByte, (int));
MEMBER(ClientOptions, ClientOptions&, SetMaximumRetries, (int));
// GetImpl is static here and answers the implementation pointer from a const ClientOptions.
STATIC(ClientOptionsImpl, ClientOptionsImpl*, GetImpl, (const ClientOptions&));
CALL_ANY(ClientOptionsImpl, SetTargetID, const String_t&);
// GetTargetID may be const or not; TargetIDSet must be const.
MEMBER(ClientOptionsImpl, String_t, GetTargetID, ());
CONST_MEMBER(ClientOptionsImpl, bool, TargetIDSet, ());
CALL_ANY(ClientOptionsImpl, SetFxMode, FxClient::FxMode);
MEMBER(ClientOptionsImpl, FxClient::FxMode, GetFxMode, ());
CALL_ANY(ClientOptionsImpl, SetFirstByte, int);
CONST_MEMBER(ClientOptionsImpl, int, GetFirstByte, ());
CALL_ANY(ClientOptionsImpl, SetLastByte, int);
CONST_MEMBER(ClientOptionsImpl, int, GetLastByte, ());
CALL_ANY(ClientOptionsImpl, SetMaximumRetries, int);
CONST_MEMBER(ClientOptionsImpl, int, GetMaximumRetries, ());

// The file-transfer server.
CONSTRUCT(FxServer);
// exported_classes builds an FxServerImpl from a configuration and default FxServer::Options and
// expects no request in progress.
CONSTRUCT(FxServer, const Configuration_t&, const FxServer::Options&);
CONST_MEMBER(FxServer, const FxStatus*, GetStatus, ());
// exported_classes expects GetBasePath to answer "/nuvfxserver/" when the options set no base
// path.
CONST_MEMBER(FxServer, const char*, GetBasePath, ());
MEMBER(FxServer, void, Close, ());
MEMBER(FxServer, void, SetNotifyHandler, (FxHandler*));
// The two handler faces are given by conversion operators to MsgHandler* and URIHandler*, both
// const.
CONST_MEMBER(FxServer, KaNuvMsg::MsgHandler*, operator KaNuvMsg::MsgHandler*, ());
CONST_MEMBER(FxServer, KaNuvHttp::URIHandler*, operator KaNuvHttp::URIHandler*, ());
CONST_MEMBER(FxServer, KaNuvFx::FxServerImpl*, operator->, ());
static_assert(std::has_virtual_destructor_v<KaNuvFx::FxServerImpl>, "FxServerImpl's virtual destructor");
FORM_COUNTED;
// Its own slot, then its request-handler face, then its message-handler face (Attach and Detach
// serve both).
struct FxServerImplSlots : KaNuvFx::FxServerImpl {
    // FxServerImpl's slots use up twelve numbers: one of its own, six from URI_HANDLER_SLOTS and
    // five more.
    SLOT(void, DestroyThis, ());
    URI_HANDLER_SLOTS;
    SLOT(bool, IsAuthRequired, ());
    // This Process is a second overload beside the request handler's, told apart by its
    // IncomingMsg& parameter; both must override.
    SLOT(void, Process, (KaNuvMsg::IncomingMsg&));
    // The slot GetBasePath takes no qualifier, unlike FxServer's const GetBasePath; they belong to
    // different classes.
    SLOT(const char*, GetBasePath, ());
    SLOT(bool, IsThreadSafe, () const);
    SLOT(bool, IsMemoryBased, () const);
};
using ServerOptions = FxServer::Options;
CONSTRUCT(ServerOptions);
CONSTRUCT(ServerOptions, const ServerOptions&);
MEMBER(ServerOptions, ServerOptions&, operator=, (const ServerOptions&));
MEMBER(ServerOptions, ServerOptions&, SetRequireAuthentication, (bool));
MEMBER(ServerOptions, ServerOptions&, CreateInternalServer, (bool));
MEMBER(ServerOptions, ServerOptions&, SetBasePath, (const char*));
// SetMessengerOptions takes the messenger's options by value.
MEMBER(ServerOptions, ServerOptions&, SetMessengerOptions, (KaNuvMsg::Messenger::Options));
using ServerOptionsImpl = FxServer::OptionsImpl;
// As on the client side, GetImpl is static and answers the implementation pointer.
STATIC(ServerOptionsImpl, ServerOptionsImpl*, GetImpl, (const ServerOptions&));
CALL_ANY(ServerOptionsImpl, SetRequireAuthentication, bool);
CALL_ANY(ServerOptionsImpl, CreateInternalServer, bool);
CALL_ANY(ServerOptionsImpl, SetBasePath, const char*);
CALL_ANY(ServerOptionsImpl, SetMessengerOptions, KaNuvMsg::Messenger::Options);
CONST_MEMBER(ServerOptionsImpl, bool, IsAuthRequired, ());
CONST_MEMBER(ServerOptionsImpl, bool, InternalServer, ());
CONST_MEMBER(ServerOptionsImpl, const char*, GetBasePath, ());
// GetMessengerOptions answers a non-const reference to the options held.
MEMBER(ServerOptionsImpl, KaNuvMsg::Messenger::Options&, GetMessengerOptions, ());
// This FxStatus answers its directories as String_t, while the older KaNuvHttp::FxStatus below
// answers const char*.
CONST_MEMBER(FxStatus, int, GetRequestsInProgress, ());
CONST_MEMBER(FxStatus, int, GetMaxRequests, ());
CONST_MEMBER(FxStatus, String_t, GetBaseDirectory, ());
CONST_MEMBER(FxStatus, String_t, GetTempDirectory, ());
CONST_MEMBER(FxStatus, String_t, GetUploadDirectory, ());
// FxHandler must be abstract, so applications derive from it, and it needs a virtual destructor;
// the next line counts the check.
static_assert(std::is_abstract_v<FxHandler> && std::has_virtual_destructor_v<FxHandler>,
              "FxHandler is an interface with a virtual destructor");
FORM_COUNTED;
// IsAllowed takes two String_t with a bool after each and answers bool.
MEMBER(FxHandler, bool, IsAllowed, (const String_t&, bool, const String_t&, bool));
MEMBER(FxHandler, void, Attach, ());
MEMBER(FxHandler, void, Detach, ());

// The older file-transfer classes.
using OldClient = KaNuvHttp::FxClient;
// The alias keeps KaNuvHttp::FxClient apart from KaNuvFx::FxClient, which the using declaration
// above brought in under the plain name.
CONSTRUCT(OldClient);
// The older client is built from a configuration, a pointer to const credentials and a const
// char*.
CONSTRUCT(OldClient, const Configuration_t&, const KaNuvHttp::HttpClientCredentials*, const char*);
// GetFile and PutFile each have a form with two extra ints before the trailing OldClient::F1, and
// every one of them is const.
CONST_MEMBER(OldClient, KaNuvHttp::HttpStatus, GetFile, (const String_t&, URI_t, const String_t&, OldClient::F1));
CONST_MEMBER(OldClient, KaNuvHttp::HttpStatus, GetFile,
             (const String_t&, URI_t, const String_t&, int, int, OldClient::F1));
CONST_MEMBER(OldClient, KaNuvHttp::HttpStatus, PutFile, (URI_t, const String_t&, const String_t&, OldClient::F1));
CONST_MEMBER(OldClient, KaNuvHttp::HttpStatus, PutFile,
             (URI_t, const String_t&, const String_t&, int, int, OldClient::F1));
// Installing the proxy provider is a const member and takes a pointer to a const
// HttpProxyInformation.
CONST_MEMBER(OldClient, void, SetProxyInformationProvider, (const KaNuvHttp::HttpProxyInformation*));
CONST_MEMBER(OldClient, const char*, GetOriginatorID, ());
CONST_MEMBER(OldClient, bool, Authenticated, ());
using OldServer = KaNuvHttp::FxServer;
// The older server is default-constructible and constructible from a configuration with a const
// char*.
CONSTRUCT(OldServer);
CONSTRUCT(OldServer, const Configuration_t&, const char*);
CONST_MEMBER(OldServer, const KaNuvHttp::FxStatus*, GetStatus, ());
MEMBER(OldServer, void, Close, ());
CONST_MEMBER(OldServer, KaNuvHttp::URIHandler*, operator KaNuvHttp::URIHandler*, ());
CONST_MEMBER(OldServer, KaNuvHttp::FxServerImpl*, operator->, ());
// The older status getters may be const or not, and answer const char* for the directories.
MEMBER(KaNuvHttp::FxStatus, int, GetRequestsInProgress, ());
MEMBER(KaNuvHttp::FxStatus, int, GetMaxRequests, ());
MEMBER(KaNuvHttp::FxStatus, const char*, GetBaseDirectory, ());
MEMBER(KaNuvHttp::FxStatus, const char*, GetTempDirectory, ());
MEMBER(KaNuvHttp::FxStatus, const char*, GetUploadDirectory, ());

}  // namespace fx

namespace cb {

using KaNuvCb::CBOptions;
using KaNuvCb::CBRegHandler;
using KaNuvHttp::HttpServer;

// The broker port table.
FREE(const CharArray_t, KaNuvCb::CBPort, (const char*));
// This pointer spells out a const CharArray_t result for CBPort with a host. exported_classes
// checks that the text of CBPort(host) and CBPortNumber(host) give the same port.
FREE(int, KaNuvCb::CBPortNumber, (const char*));
FREE(const char*, KaNuvCb::CBPort, ());
FREE(int, KaNuvCb::CBPortNumber, ());
// Clearing the broker port cache takes nothing and answers nothing.
FREE(void, KaNuvCb::CBClearPortCache, ());

// Registration, location and ping.
CONSTRUCT(CBOptions);
// The broker options are copyable, and SetAuthenticationMethod chains through CBOptions&.
CONSTRUCT(CBOptions, const CBOptions&);
MEMBER(CBOptions, CBOptions&, operator=, (const CBOptions&));
MEMBER(CBOptions, CBOptions&, SetAuthenticationMethod, (CBOptions::Authenticate));
// Register has three forms: a name with an int and two CharArray_t and options, or a name with an
// HttpServer with or without options.
FREE(bool, KaNuvCb::Register, (const CharArray_t&, int, const CharArray_t&, const CharArray_t&, const CBOptions&));
FREE(bool, KaNuvCb::Register, (const CharArray_t&, const HttpServer&, const CBOptions&));
FREE(bool, KaNuvCb::Register, (const CharArray_t&, const HttpServer&));
FREE(bool, KaNuvCb::Deregister, (const CharArray_t&));
// A registration handler is built from three CharArray_t by const reference; the next line counts
// this check.
static_assert(std::is_constructible_v<CBRegHandler, const CharArray_t&, const CharArray_t&, const CharArray_t&>,
              "CBRegHandler(basePath, filePath, checksum)");
FORM_COUNTED;
MEMBER(CBRegHandler, void, Run, (const Thread_t&));
MEMBER(CBRegHandler, void, Done, (bool));
// LocateServer reports through two CharArray_t& and an int& after a const char* and a name.
FREE(void, KaNuvCb::LocateServer, (const char*, const CharArray_t&, CharArray_t&, CharArray_t&, int&));
FREE(KaNuvCb::ServiceStatus, KaNuvCb::PingServer,
     (const URI_t&, CharArray_t&, CharArray_t&, CharArray_t&, CharArray_t&, CharArray_t&, int&, int&));
// PingServer has a bare form with only a URI, beside the one filling five CharArray_t& and two
// int&; both answer ServiceStatus.
FREE(KaNuvCb::ServiceStatus, KaNuvCb::PingServer, (const URI_t&));

// The older broker client.
using KaNuvHttp::LLBClient;
using KaNuvHttp::LLBServer;
// The older broker client's operations are all static, so they are called through the class.
STATIC(LLBClient, bool, Register, (const CharArray_t&, const HttpServer&));
STATIC(LLBClient, bool, DeRegister, (const CharArray_t&, const HttpServer&));
STATIC(LLBClient, void, LocateServer, (const char*, const CharArray_t&, CharArray_t&, CharArray_t&, int&));
STATIC(LLBClient, bool, PingServer, (const URI_t&));
CONSTRUCT(LLBServer);
CONSTRUCT(LLBServer, const char*);
static_assert(std::has_virtual_destructor_v<LLBServer>, "LLBServer's virtual destructor");
FORM_COUNTED;
// LLBPort answers const char* without a host and a const CharArray_t with one, like the newer port
// table.
STATIC(LLBServer, const char*, LLBPort, ());
STATIC(LLBServer, const CharArray_t, LLBPort, (const char*));
STATIC(LLBServer, int, LLBPortNumber, ());
STATIC(LLBServer, int, LLBPortNumber, (const char*));

}  // namespace cb

namespace http {

using namespace KaNuvHttp;

// The client connection.
CONSTRUCT(HttpClientConnection, HttpClientImpl&, const URI_t&, int);
// A client connection takes the port as an int or as a const char*.
CONSTRUCT(HttpClientConnection, HttpClientImpl&, const URI_t&, const char*);
MEMBER(HttpClientConnection, const char*, GetHost, ());
MEMBER(HttpClientConnection, int, GetPort, ());
MEMBER(HttpClientConnection, HttpClientImpl*, GetClientImpl, ());
MEMBER(HttpClientConnection, bool, UsesProxy, ());
MEMBER(HttpClientConnection, bool, IsSsl, ());
MEMBER(HttpClientConnection, const char*, GetOriginatorID, ());
MEMBER(HttpClientConnection, void, SetOriginatorID, (const CharArray_t&));
MEMBER(HttpClientConnection, CharArray_t, GetConnKey, ());
MEMBER(HttpClientConnection, void, SetConnKey, (const CharArray_t&));
MEMBER(HttpClientConnection, CharArray_t, GetServerAppName, ());
// GetSocket answers a Socket_t by value.
MEMBER(HttpClientConnection, KaPaxNet::Socket_t, GetSocket, ());
MEMBER(HttpClientConnection, void, SetCurrentRequest, (const HttpOutputRequest&));
MEMBER(HttpClientConnection, int, GetRequestCount, ());
// SetSoTimeout answers int as well as taking the time-out.
MEMBER(HttpClientConnection, int, SetSoTimeout, (int));
MEMBER(HttpClientConnection, bool, IsOpen, ());
MEMBER(HttpClientConnection, bool, IsReverseChannel, ());
// The last parameter of CreateRequest is a String_t by value.
MEMBER(HttpClientConnection, HttpOutputRequest, CreateRequest, (const HttpMethod&, const URI_t&, bool, bool, String_t));
MEMBER(HttpClientConnection, void, CreateRequestStreams, (InputStream_t&, OutputStream_t&, const URI_t&));
// CheckConnectionShutdown is called with a const lvalue CharArray_t and must answer void.
CALL(HttpClientConnection, void, CheckConnectionShutdown, const CharArray_t&);
MEMBER(HttpClientConnection, void, CheckAddConnection, ());
// ReturnToPool answers bool, while RemoveFromPool answers nothing.
MEMBER(HttpClientConnection, bool, ReturnToPool, ());
MEMBER(HttpClientConnection, void, RemoveFromPool, ());
MEMBER(HttpClientConnection, void, Shutdown, ());
MEMBER(HttpClientConnection, void, PrepareForClose, ());
MEMBER(HttpClientConnection, void, Cleanup, ());
MEMBER(HttpClientConnection, void, ReInitializeStreams, ());
MEMBER(HttpClientConnection, void, SetConnection, (const HttpServerConnection&));
MEMBER(HttpClientConnection, HttpInputResponse, ReceiveRcResponse, (const URI_t&));

// The client connection pool.
MEMBER(HttpClientImpl, HttpClientConnection*, GetConnectionObject, (URI_t&, bool, bool&));
// AddConnectionToList is called with an rvalue connection pointer and must answer bool.
CALL(HttpClientImpl, bool, AddConnectionToList, HttpClientConnection*);
MEMBER(HttpClientImpl, bool, RemoveConnectionFromList, (HttpClientConnection*));
// The pool's CloseUnusedConnections takes a bool, unlike the forwarder's form, which takes
// nothing.
MEMBER(HttpClientImpl, void, CloseUnusedConnections, (bool));
MEMBER(HttpClientImpl, void, CloseConnections, (int));
MEMBER(HttpClientImpl, void, CloseUnusedAndTimedoutConnections, (int));
// DumpConnections takes an OutputStream_t by value, and DumpAllConnections takes a
// ConnectionTypeStreams by reference.
MEMBER(HttpClientImpl, void, DumpConnections, (OutputStream_t, bool));
MEMBER(HttpClientImpl, void, DumpAllConnections, (ConnectionTypeStreams&, bool));

// The client engine's providers.
MEMBER(HttpClientImpl, const HttpClientCredentials*, GetProxyCredentialsProvider, ());

// The request head.
MEMBER(HttpOutputRequestImpl, void, SetHeader, (const HttpHeader&, const HttpHeaderKey&, const char*));

}  // namespace http

}  // namespace forms

// Nothing is checked at run time: reaching main means the whole file compiled, so each form above
// was found.
int main() {
    // Each check above took one number of the counter: the next one is how many there are.
    constexpr int checked = __COUNTER__;
    // The count printed is the number of __COUNTER__ expansions before it in this translation
    // unit, the checks' among them.
    std::printf("exported forms: %d operations compile in their published forms\n", checked);
    // A failing form stops the build, so a program that runs has nothing to report but success.
    return 0;
}
