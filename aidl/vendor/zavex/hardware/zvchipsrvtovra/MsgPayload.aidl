// Frozen at version 2: any change alters the interface hash recorded in src/IZvChipSrvTovra.cpp.
package vendor.zavex.hardware.zvchipsrvtovra;

@VintfStability
parcelable MsgPayload {
    int intValue1;
    int intValue2;
    int[] intArray;
    String stringValue;
    String[] stringArray;
    byte[] byteArray;
}
