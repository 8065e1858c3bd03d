// The search by meaning; it arrives with its screen.
export async function openSemanticSearch() {}
