echo "VKSPruefer 2.1.5.0: installation finished"
exit 0
