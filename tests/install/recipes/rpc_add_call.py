# The rpc_server recipe called from python's zeep: "Add" with 2 and 3, then with a text that is no
# integer, which the server refuses with a SOAP fault.
# Usage: python3 rpc_add_call.py rpc_add.wsdl http://127.0.0.1:PORT/calc/
import sys
import zeep

client = zeep.Client(sys.argv[1])
service = client.create_service("{urn:calc}CalcBinding", sys.argv[2])
print(service.Add("2", "3"))
try:
    service.Add("2", "three")
except zeep.exceptions.Fault as fault:
    print(fault.code, fault.message)
