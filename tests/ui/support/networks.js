// The build's payment networks as `app_status` reports them: the active Sei network and the
// earlier wallet networks.
"use strict";

const BASE = {
  id: "base",
  networkLabel: "Base",
  chainId: "8453",
  tokenAddress: "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
  tokenSymbol: "USDC",
  assetDecimals: 6,
  nativeSymbol: "ETH",
  rpcUrl: "https://mainnet.base.org",
  confirmations: "12",
};

const BASE_SEPOLIA = { ...BASE, id: "base-sepolia", networkLabel: "Base Sepolia", chainId: "84532", rpcUrl: "https://sepolia.base.org" };

const SEI = {
  environment: "production",
  networkLabel: "Sei Pacific-1",
  chainId: "1329",
  tokenAddress: "SEI",
  tokenSymbol: "SEI",
  assetDecimals: 18,
  nativeSymbol: "SEI",
  rpcUrl: "https://evm-rpc.sei-apis.com",
  confirmations: "12",
  legacyWalletNetworks: [BASE, BASE_SEPOLIA],
};

module.exports = { BASE, BASE_SEPOLIA, SEI };
