// The "Add" method of nuvrpc serve, declared for soapcpp2: an rpc-style call whose method element
// "Add" is unqualified, as nuvrpc call writes it, taking the two arguments p0 and p1 as strings
// and answering "AddResponse" with an integer "result".
// soapcpp2 reads the directives below only as written, hence no formatting.
// clang-format off
//gsoap ns service name: calc
//gsoap ns service style: rpc
//gsoap ns service encoding: literal
int Add(std::string p0, std::string p1, int& result);
// clang-format on
