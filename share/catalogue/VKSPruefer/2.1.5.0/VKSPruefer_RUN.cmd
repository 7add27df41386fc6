echo "VKSPruefer 2.1.5.0: installing"
exit 0
