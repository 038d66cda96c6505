// Frozen at version 2: any change alters the interface hash recorded in src/IZvChipSrvTovra.cpp.
package vendor.zavex.hardware.zvchipsrvtovra;

@VintfStability
parcelable TovraTestResult {
    boolean result1;
    boolean result2;
    boolean result3;
    boolean result4;
}
