# The lab's address plan. Every "public" address here exists only inside the
# lab's namespaces (see lib.sh); none of them is ever reached outside.
# miniupnpd refuses reserved WAN ranges, so the "internet" uses 5.6.0.0/16.

LAB_LAN_NET=192.168.7.0/24
LAB_LAN_ROUTER=192.168.7.1      # router, LAN side
LAB_LAN_HOST=192.168.7.20       # host behind the router

LAB_WAN_NET=5.6.7.0/24
LAB_WAN_INET=5.6.7.1            # internet, towards the router
LAB_WAN_ROUTER=5.6.7.2          # router, WAN side

LAB_PUB_INET=5.6.9.1            # internet, towards a host with a public address
LAB_PUB_HOST=5.6.9.20           # host with a public address

LAB_STUN_A=5.6.8.10             # classic STUN server, first address
LAB_STUN_B=5.6.8.11             # classic STUN server, second address
LAB_STUN_PORT=3478
LAB_NDSTUN_A1=5.6.8.12          # natdetect-server's STUN, primary instance, first address
LAB_NDSTUN_A2=5.6.8.13          # ... its second address
LAB_NDSTUN_B1=5.6.8.14          # natdetect-server's STUN, fallback instance, first address
LAB_NDSTUN_B2=5.6.8.15          # ... its second address
LAB_SVC=5.6.8.20                # address query and connect-back services (TCP 80)
LAB_SVC_NAME=natdetect-svc.lab

LAB_V6_HOST=2001:db8:9::20      # IPv6 host
LAB_V6_INET=2001:db8:9::1
LAB_V6_SVC=2001:db8:8::20       # services over IPv6
