// Frozen at version 2: any change alters the interface hash recorded in src/IZvChipSrvTovra.cpp.
package vendor.zavex.hardware.zvchipsrvtovra;

import vendor.zavex.hardware.zvchipsrvtovra.MsgPayload;

@VintfStability
interface IZvChipSrvTovra {
    int getTovraTestResult();
    int tovraTest();
    String tovraTestAsyn();
    int sendBTStatus(boolean btStatus);
    int stopTovraTest();
    int test();
    int setCommReq(in MsgPayload request);
    MsgPayload getCommReq(int selector);
    MsgPayload tovraMsgExchange(in MsgPayload request);
}
