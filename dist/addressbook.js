// The address book dialog; it arrives with its screen.
export async function openAddressbook() {}
